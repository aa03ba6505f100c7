// Prints the argument vector a stand-in node recorded, one numbered line per
// argument, with control bytes shown as \xNN so that every byte is visible.
#include <cstdio>
#include <string>

#include "common/output.h"
#include "tests/support/node_record.h"

namespace {

std::string visible(const std::string& arg) {
  std::string out;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int show(int argc, char** argv) {
  if (argc != 2) {
    printLine({"usage: show_node_record RECORD"});
    return 2;
  }
  NodeRecord record;
  if (!readNodeRecord(argv[1], record)) {
    printLine({"show_node_record: cannot read the record", argv[1]});
    return 1;
  }
  for (size_t i = 0; i < record.argv.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "[%2zu]", i);
    printLine({" ", index, visible(record.argv[i])});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = show(argc, argv);
  flushOutput();
  return status;
}
