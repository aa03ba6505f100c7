#include "common/records.h"

#include "common/json_codec.h"
#include "common/file_read.h"
#include "common/sys_file.h"

namespace {

template <typename Record>
void loadInto(const std::string& filename, Record& out) {
  // Anything but a small regular file read whole leaves the record as it was.
  const FileRead doc = readBoundedFile(filename, static_cast<size_t>(kSmallFileLimit));
  if (doc.whole()) (void)decodeJson(doc.bytes, out);
}

}  // namespace

void JsonStruct::Load(const std::string& filename, parameter& out) const {
  loadInto(filename, out);
}
void JsonStruct::Load(const std::string& filename, address& out) const { loadInto(filename, out); }
void JsonStruct::Load(const std::string& filename, startupParameter& out) const {
  loadInto(filename, out);
}
