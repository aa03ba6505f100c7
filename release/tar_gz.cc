#include "release/tar_gz.h"

#include <cstdio>

#include "install/zip_format.h"
#include "release/zip_writer.h"

namespace {

constexpr size_t kBlock = 512;
// Readers expect whole records of 20 blocks, as tar itself writes them.
constexpr size_t kRecord = 20 * kBlock;
// What the 11 octal digits of the size field hold.
constexpr unsigned long long kMaxSize = 077777777777ull;

// An octal number in a field of `width` bytes: digits, then a NUL.
void putOctal(std::string& header, size_t at, size_t width, unsigned long long value) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
  header.replace(at, width - 1, digits, width - 1);
}

std::string headerFor(const TarEntry& e) {
  const bool directory = !e.name.empty() && e.name.back() == '/';
  std::string h(kBlock, '\0');
  h.replace(0, e.name.size(), e.name);
  putOctal(h, 100, 8, e.mode & 07777);
  putOctal(h, 108, 8, 0);  // uid
  putOctal(h, 116, 8, 0);  // gid
  putOctal(h, 124, 12, directory ? 0 : e.data.size());
  putOctal(h, 136, 12, kTarTime);
  h[156] = directory ? '5' : '0';
  h.replace(257, 6, "ustar\0", 6);
  h.replace(263, 2, "00");
  // The checksum is summed with its own field as spaces, then written as six
  // digits, a NUL and a space.
  h.replace(148, 8, 8, ' ');
  unsigned long sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06lo", sum);
  h.replace(148, 7, digits, 7);
  return h;
}

}  // namespace

std::string buildTar(const std::vector<TarEntry>& entries, std::string& error) {
  std::string out;
  for (const TarEntry& e : entries) {
    if (e.name.empty() || e.name.size() > 100) {
      error = "archive entry name \"" + e.name + "\" does not fit a tar header";
      return "";
    }
    if (e.data.size() > kMaxSize) {
      error = "archive entry " + e.name + " is too large for a tar header";
      return "";
    }
    out += headerFor(e);
    out += e.data;
    out.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');  // the end of the archive
  out.append((kRecord - out.size() % kRecord) % kRecord, '\0');
  return out;
}

std::string gzipBytes(const std::string& data) {
  // ID1 ID2, deflate, no flags, time 0, no extra flags, system 3 (Unix).
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += deflateRaw(data);
  zipfmt::appendLe32(out, crcOf(data));
  zipfmt::appendLe32(out, static_cast<uint32_t>(data.size()));  // the size modulo 2^32
  return out;
}
