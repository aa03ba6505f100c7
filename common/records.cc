/*
 * Gives the three Load overloads one shared path: read the file into a string, then decode that
 * into the record.
 */
#include "common/records.h"

#include "common/json_codec.h"
#include "common/sys_file.h"

namespace {

template <typename Record>
void loadInto(const std::string& filename, Record& out) {
  std::string doc;
  // A directory or an oversized file returns 0 here, leaving doc empty for the decoder.
  if (readSmallFile(filename, doc) != 0) return;
  (void)decodeJson(doc, out);
}

}  // namespace

void JsonStruct::Load(const std::string& filename, parameter& out) const {
  loadInto(filename, out);
}
void JsonStruct::Load(const std::string& filename, address& out) const { loadInto(filename, out); }
void JsonStruct::Load(const std::string& filename, startupParameter& out) const {
  loadInto(filename, out);
}
