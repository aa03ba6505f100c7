#include "tests/support/node_record.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "common/file_read.h"
#include "common/sys_file.h"

// The file is a header line, then fields, each its decimal length, a colon
// and its bytes, so argv may hold any byte at all.

namespace {

constexpr std::string_view kHeader = "stand-in node record 2\n";

// Far above what a test hands the node, its longest bootnode list included.
constexpr size_t kMaxRecord = size_t{64} << 20;

// "abc" becomes 3:abc and an empty value 0:, so no byte needs escaping.
void putField(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

void putNumber(std::string& out, long value) { putField(out, std::to_string(value)); }

class FieldReader {
 public:
  // Only a view is kept, so the data has to outlive the reader.
  explicit FieldReader(std::string_view data) : data_(data) {}

  bool field(std::string& out) {
    size_t length = 0;
    size_t digits = 0;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      // Twelve digits cannot overflow a 64-bit size_t.
      if (++digits > 12) return false;
      length = length * 10 + static_cast<size_t>(data_[pos_] - '0');
      ++pos_;
    }
    if (digits == 0 || pos_ >= data_.size() || data_[pos_] != ':') return false;
    ++pos_;
    // Comparing against what remains avoids computing pos_ + length, and a cut-off file fails
    // here.
    if (data_.size() - pos_ < length) return false;
    out.assign(data_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool number(long& out) {
    std::string text;
    // Eighteen characters keep the value below 10^18, which fits a 64-bit long.
    if (!field(text) || text.empty() || text.size() > 18) return false;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative) ++i;
    // A lone minus sign is not a number.
    if (i == text.size()) return false;
    long value = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    out = negative ? -value : value;
    return true;
  }

  bool flag(bool& out) {
    long value = 0;
    if (!number(value) || (value != 0 && value != 1)) return false;
    out = value == 1;
    return true;
  }

  bool count(size_t& out) {
    long value = 0;
    // Every element takes at least two bytes, which bounds a damaged count.
    if (!number(value) || value < 0 || static_cast<size_t>(value) > data_.size()) return false;
    out = static_cast<size_t>(value);
    return true;
  }

  // Lets readNodeRecord reject a file with bytes left over after the last field.
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

bool readInts(FieldReader& reader, std::vector<int>& out) {
  size_t n = 0;
  if (!reader.count(n)) return false;
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    long value = 0;
    if (!reader.number(value)) return false;
    out.push_back(static_cast<int>(value));
  }
  return true;
}

}  // namespace

bool readNodeRecord(const std::string& path, NodeRecord& out) {
  const FileRead read = readBoundedFile(path, kMaxRecord);
  if (!read.whole()) return false;
  const std::string& data = read.bytes;
  if (std::string_view(data).substr(0, kHeader.size()) != kHeader) return false;
  FieldReader reader(std::string_view(data).substr(kHeader.size()));

  NodeRecord record;
  size_t argc = 0;
  if (!reader.count(argc)) return false;
  record.argv.resize(argc);
  for (std::string& arg : record.argv) {
    if (!reader.field(arg)) return false;
  }
  if (!reader.field(record.cwd) || !reader.flag(record.stdinIsDevNull) ||
      !readInts(reader, record.openFds) || !reader.number(record.pgid) ||
      !reader.flag(record.probeEnvSet) || !reader.field(record.probeEnv) ||
      !readInts(reader, record.ignoredSignals) || !reader.flag(record.signalMaskEmpty) ||
      !reader.number(record.umask) || !reader.number(record.pid) || !reader.atEnd()) {
    return false;
  }
  out = std::move(record);
  return true;
}

bool writeNodeRecord(const std::string& path, const NodeRecord& record) {
  std::string data(kHeader);
  putNumber(data, static_cast<long>(record.argv.size()));
  for (const std::string& arg : record.argv) putField(data, arg);
  putField(data, record.cwd);
  putNumber(data, record.stdinIsDevNull);
  putNumber(data, static_cast<long>(record.openFds.size()));
  for (int fd : record.openFds) putNumber(data, fd);
  putNumber(data, record.pgid);
  putNumber(data, record.probeEnvSet);
  putField(data, record.probeEnv);
  putNumber(data, static_cast<long>(record.ignoredSignals.size()));
  for (int sig : record.ignoredSignals) putNumber(data, sig);
  putNumber(data, record.signalMaskEmpty);
  putNumber(data, record.umask);
  putNumber(data, record.pid);

  // A reader never sees half a record.
  std::string part = path + ".part";
  if (writeWholeFile(part, data, 0644) != 0) return false;
  return std::rename(part.c_str(), path.c_str()) == 0;
}
