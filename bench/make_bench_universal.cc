// Writes the damaged universal files of the `universal` benchmark case into
// DIR, the same bytes on every run:
//   make_bench_universal DIR
// Each holds, at 64 KiB, one arm64 slice of 1 MiB whose load commands are
// 43,000 build versions, which a reader takes in one by one:
//   one-record     the fat header lists that slice once (read once; a
//                  release refuses it later, as arm64 only)
//   two-records    listed twice, both records at the same bytes
//   many-records   listed 2,000 times
// Read once per record, the last would cost 2,000 times the first.

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t kSliceOffset = 64 * 1024;
constexpr uint32_t kCommands = 43000;
constexpr uint32_t kCommandSize = 24;

void be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

std::string slice() {
  std::string s;
  for (uint32_t v : {0xfeedfacfu, 0x0100000cu, 0u, 2u, kCommands, kCommands * kCommandSize, 0u, 0u}) {
    le32(s, v);
  }
  for (uint32_t i = 0; i < kCommands; ++i) {
    for (uint32_t v : {0x32u, kCommandSize, 1u, 0x000b0000u, 0x000d0000u, 0u}) le32(s, v);
  }
  return s;
}

std::string universal(uint32_t records, const std::string& image) {
  std::string out;
  be32(out, 0xcafebabe);
  be32(out, records);
  for (uint32_t i = 0; i < records; ++i) {
    for (uint32_t v : {0x0100000cu, 0u, kSliceOffset, static_cast<uint32_t>(image.size()), 14u}) {
      be32(out, v);
    }
  }
  out.resize(kSliceOffset, '\0');
  return out + image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_universal DIR\n");
    return 2;
  }
  const std::string image = slice();
  const std::pair<const char*, uint32_t> files[] = {
      {"one-record", 1}, {"two-records", 2}, {"many-records", 2000}};
  for (const auto& [name, records] : files) {
    const std::string path = std::string(argv[1]) + "/" + name;
    const std::string bytes = universal(records, image);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "make_bench_universal: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
