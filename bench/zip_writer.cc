/*
 * Produces a ZIP file front to back without seeking. Each entry is checksummed and, if asked,
 * compressed in memory, so its local header can carry final sizes before the payload follows.
 * Entries are remembered as they are written, and finish turns that list into the central
 * directory and end record, without which the file is not a readable archive. All output passes
 * through write, whose running offset gives each entry its position. Call open first, then the add
 * methods, then finish once; after a failed write the offset may no longer match the file, so
 * abandon the archive.
 */
#include "bench/zip_writer.h"

#include <fcntl.h>
#include <zlib.h>

#include "common/error_text.h"

namespace {

// 2024-01-01 12:00:00 in MS-DOS form.
constexpr uint16_t kDosTime = 12 << 11;
// Years since 1980 sit above four month bits and five day bits: 44 << 9 | 1 << 5 | 1 is 0x5821.
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kVersionNeeded = 20;
// The high byte names the host system; readers need it to take the upper half of the external
// attributes as a Unix mode.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix host

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Low half first, and put16 writes the low byte first, so the result is little-endian on any host:
// 0x04034b50 comes out as 50 4b 03 04.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

bool deflateRaw(const std::string& in, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw deflate with no zlib header or trailer, as ZIP entries
  // require.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Room for the worst case lets a single Z_FINISH call complete; the later resize trims to what
  // was produced.
  out.resize(deflateBound(&zs, in.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

}  // namespace

bool ZipWriter::open(const std::string& path, std::string& error) {
  path_ = path;
  const int err = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, fd_);
  if (err != 0) error = pathErrorText("open", path, err);
  return err == 0;
}

bool ZipWriter::write(const std::string& bytes, std::string& error) {
  const int err = writeAll(fd_.get(), bytes.data(), bytes.size());
  if (err != 0) {
    error = pathErrorText("write", path_, err);
    return false;
  }
  offset_ += bytes.size();
  return true;
}

bool ZipWriter::addEntry(Entry entry, const std::string& payload, std::string& error) {
  // 30 is the fixed part of the local header. Keeping the end of every entry within 32 bits also
  // makes the narrowing of localOffset exact.
  if (offset_ + payload.size() + 30 + entry.name.size() > 0xffffffffULL) {
    error = "zip writer: archive would need ZIP64";
    return false;
  }
  entry.localOffset = static_cast<uint32_t>(offset_);
  std::string header;
  put32(header, 0x04034b50);
  put16(header, kVersionNeeded);
  put16(header, 0);  // flags
  put16(header, entry.method);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, entry.crc);
  put32(header, entry.compressedSize);
  put32(header, entry.size);
  put16(header, static_cast<uint32_t>(entry.name.size()));
  put16(header, 0);  // extra field length
  header += entry.name;
  if (!write(header, error) || !write(payload, error)) return false;
  // Recorded only after both writes succeed, so the directory never lists an entry that failed.
  entries_.push_back(std::move(entry));
  return true;
}

bool ZipWriter::addDirectory(const std::string& name, std::string& error) {
  Entry entry;
  entry.name = name;
  // The upper half is the Unix mode of a directory, the low bit pattern the MS-DOS directory flag.
  entry.externalAttrs = (040755u << 16) | 0x10;
  return addEntry(std::move(entry), std::string(), error);
}

bool ZipWriter::addFile(const std::string& name, const std::string& data, unsigned mode,
                        Method method, std::string& error) {
  Entry entry;
  entry.name = name;
  entry.method = static_cast<uint16_t>(method);
  entry.crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entry.size = static_cast<uint32_t>(data.size());
  entry.externalAttrs = (0100000u | mode) << 16;
  // Runs before deflateRaw, whose input count is also 32 bits; the size narrowed above is not used
  // when this refuses.
  if (data.size() > 0xffffffffULL) {
    error = "zip writer: entry would need ZIP64";
    return false;
  }
  if (method == Method::kStored) {
    entry.compressedSize = entry.size;
    return addEntry(std::move(entry), data, error);
  }
  std::string packed;
  if (!deflateRaw(data, packed)) {
    error = "zip writer: deflate failed for " + name;
    return false;
  }
  entry.compressedSize = static_cast<uint32_t>(packed.size());
  return addEntry(std::move(entry), packed, error);
}

bool ZipWriter::finish(std::string& error) {
  // Taken before the directory is written, since the end record must point at its first byte.
  const uint64_t directoryStart = offset_;
  std::string directory;
  for (const Entry& e : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, 0);
    put16(directory, e.method);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, e.crc);
    put32(directory, e.compressedSize);
    put32(directory, e.size);
    put16(directory, static_cast<uint32_t>(e.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.externalAttrs);
    put32(directory, e.localOffset);
    directory += e.name;
  }
  // The end record has 16 bits for the entry count, so 65,535 entries is the most. Checked before
  // writing, so a refused archive gets no directory.
  if (entries_.size() > 0xffff || directoryStart + directory.size() > 0xffffffffULL) {
    error = "zip writer: archive would need ZIP64";
    return false;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(entries_.size()));
  put16(end, static_cast<uint32_t>(entries_.size()));
  put32(end, static_cast<uint32_t>(directory.size()));
  put32(end, static_cast<uint32_t>(directoryStart));
  put16(end, 0);  // comment length
  if (!write(directory, error) || !write(end, error)) return false;
  fd_.reset();
  return true;
}
