/*
 * Builds ZIP archives in memory, with the deflate and CRC-32 helpers they need. The entry
 * constructors fill in a method and external attributes; buildZip then goes over the entries
 * twice, first writing local headers and data, then the central directory, and closes with the end
 * records. What the first pass works out is kept per entry, at the same index, so that both
 * headers agree. Failures inside the building code abort the program; only writing the file
 * reports an error to the caller.
 */
#include "release/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/sys_file.h"

namespace {

using namespace zipfmt;

constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zip builder: %s\n", what);
  std::abort();
}

}  // namespace

std::string deflateRaw(const std::string& data) {
  z_stream zs{};
  // Negative window bits make zlib emit raw deflate, without its own header and checksum, which is
  // the form ZIP and gzip wrap themselves.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    die("deflateInit2 failed");
  }
  std::string out;
  char buf[64 * 1024];
  size_t fed = 0;
  int ret;
  do {
    if (zs.avail_in == 0 && fed < data.size()) {
      // zlib counts input in a uInt, so larger data goes in steps of at most 1 GiB.
      const size_t step = std::min<size_t>(data.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      zs.avail_in = static_cast<uInt>(step);
      fed += step;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Z_FINISH starts once the last step has been handed over, even if zlib has not consumed it
    // yet, and is repeated until Z_STREAM_END. Empty data finishes from the first call and still
    // yields a valid, non-empty stream.
    ret = deflate(&zs, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (ret == Z_STREAM_ERROR) die("deflate failed");
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

uint32_t crcOf(const std::string& data) {
  uLong crc = crc32(0, Z_NULL, 0);
  // The running value carries over from step to step, so the split does not affect the result.
  // Empty data gives 0.
  for (size_t at = 0; at < data.size();) {
    const size_t step = std::min<size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(step));
    at += step;
  }
  return static_cast<uint32_t>(crc);
}

namespace {

// With zip64 set, even a small value is replaced by the marker, because a reader takes from the
// ZIP64 extra field just those values whose 32-bit fields are saturated.
uint32_t field32(uint64_t v, bool zip64) { return zip64 ? kSaturated32 : static_cast<uint32_t>(v); }

std::string zip64Extra(std::initializer_list<uint64_t> values) {
  std::string extra;
  appendLe16(extra, kZip64ExtraId);
  // The length leaves out the 4 bytes of id and length: two values record 16 and take 20 bytes,
  // three record 24 and take 28.
  appendLe16(extra, static_cast<uint16_t>(8 * values.size()));
  for (uint64_t v : values) appendLe64(extra, v);
  return extra;
}

// What one entry records, worked out once for both of its headers.
struct Recorded {
  std::string payload;
  uint32_t crc;
  uint64_t compressedSize;
  uint64_t uncompressedSize;
  uint64_t localOffset;
  bool zip64;
  uint16_t flags;
};

}  // namespace

ZipBuildEntry zipFile(std::string name, std::string data, unsigned mode) {
  ZipBuildEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  // The upper 16 bits hold the Unix mode, file type included: 0644 becomes 0100644 << 16. The mask
  // keeps a caller's stray bits out of the type.
  e.externalAttrs = (0100000u | (mode & 07777)) << 16;
  return e;
}

ZipBuildEntry zipStoredFile(std::string name, std::string data, unsigned mode) {
  ZipBuildEntry e = zipFile(std::move(name), std::move(data), mode);
  e.method = zipfmt::kMethodStored;
  return e;
}

ZipBuildEntry zipWithHost(ZipBuildEntry e, uint8_t host, uint32_t attrs) {
  e.host = host;
  e.externalAttrs = attrs;
  return e;
}

ZipBuildEntry zipDirectory(std::string name, unsigned mode) {
  ZipBuildEntry e;
  e.name = std::move(name);
  e.method = kMethodStored;
  e.externalAttrs = ((kUnixDirectory | (mode & 07777)) << 16) | kDosDirectoryBit;
  // The directory is marked twice, as a Unix file type in the upper half and as a DOS attribute in
  // the lower.
  return e;
}

ZipBuildEntry zipSymlink(std::string name, std::string target) {
  ZipBuildEntry e;
  e.name = std::move(name);
  e.data = std::move(target);
  e.method = kMethodStored;
  e.externalAttrs = 0120777u << 16;
  return e;
}

std::string buildZip(const std::vector<ZipBuildEntry>& entries, const ZipBuildOptions& options,
                     ZipLayout* layout) {
  std::string out;
  std::vector<Recorded> recorded;
  recorded.reserve(entries.size());
  ZipLayout where;

  for (const ZipBuildEntry& e : entries) {
    // The 20 and 28 bytes are the room a ZIP64 extra field takes in the local and the central
    // header, reserved whether or not the entry turns out to need one.
    if (e.name.size() > 0xffff || e.localExtra.size() > 0xffff - 20 ||
        e.centralExtra.size() > 0xffff - 28) {
      die("name or extra field too long for its 16-bit length");
    }
    Recorded r;
    r.payload = e.payload ? *e.payload : (e.method == kMethodDeflate ? deflateRaw(e.data) : e.data);
    // The CRC and the uncompressed size come from data even when payload is overridden; only the
    // compressed size follows the payload.
    r.crc = e.crc ? *e.crc : crcOf(e.data);
    r.compressedSize = e.compressedSize ? *e.compressedSize : r.payload.size();
    r.uncompressedSize = e.uncompressedSize ? *e.uncompressedSize : e.data.size();
    // Taken before anything of this entry is written, so it is the position of its local header.
    r.localOffset = e.localOffset ? *e.localOffset : out.size();
    r.zip64 = e.zip64 || r.compressedSize >= kSaturated32 || r.uncompressedSize >= kSaturated32 ||
              r.localOffset >= kSaturated32;
    r.flags = static_cast<uint16_t>(e.flags | (e.dataDescriptor ? kFlagDataDescriptor : 0));
    where.localOffsets.push_back(r.localOffset);
    // The record is still kept, since the directory pass pairs entries[i] with recorded[i].
    if (e.localOffset) {
      recorded.push_back(std::move(r));
      continue;
    }

    // With a data descriptor the real values come after the payload, and only the directory
    // repeats them.
    const uint32_t localCrc = e.dataDescriptor ? 0 : r.crc;
    const uint64_t localCompressed = e.dataDescriptor ? 0 : r.compressedSize;
    const uint64_t localUncompressed = e.dataDescriptor ? 0 : r.uncompressedSize;
    // The order is fixed by the format: uncompressed size first, although the header's own fields
    // put the compressed size first.
    std::string extra =
        r.zip64 ? zip64Extra({localUncompressed, localCompressed}) + e.localExtra : e.localExtra;

    appendLe32(out, e.localSignature);
    appendLe16(out, r.zip64 ? kVersionZip64 : kVersionDefault);
    appendLe16(out, r.flags);
    appendLe16(out, e.method);
    appendLe16(out, options.dosTime);
    appendLe16(out, options.dosDate);
    appendLe32(out, localCrc);
    appendLe32(out, field32(localCompressed, r.zip64));
    appendLe32(out, field32(localUncompressed, r.zip64));
    appendLe16(out, static_cast<uint16_t>(e.name.size()));
    appendLe16(out, static_cast<uint16_t>(extra.size()));
    out += e.name;
    out += extra;
    out += r.payload;
    if (e.dataDescriptor) {
      appendLe32(out, kDataDescriptorSig);
      appendLe32(out, r.crc);
      // The descriptor's sizes widen to 8 bytes together with the ZIP64 extra field, which is how
      // a reader knows their width.
      if (r.zip64) {
        appendLe64(out, r.compressedSize);
        appendLe64(out, r.uncompressedSize);
      } else {
        appendLe32(out, static_cast<uint32_t>(r.compressedSize));
        appendLe32(out, static_cast<uint32_t>(r.uncompressedSize));
      }
    }
    recorded.push_back(std::move(r));
  }

  const uint64_t directoryOffset = out.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipBuildEntry& e = entries[i];
    Recorded& r = recorded[i];
    // The payload is already in the output, so its copy is released here instead of being held
    // until the whole directory is written.
    r.payload.clear();
    r.payload.shrink_to_fit();
    where.centralOffsets.push_back(out.size());
    // Unlike the local header's, this extra field also carries the offset, as the third value.
    std::string extra =
        r.zip64 ? zip64Extra({r.uncompressedSize, r.compressedSize, r.localOffset}) + e.centralExtra
                : e.centralExtra;
    const uint16_t version = r.zip64 ? kVersionZip64 : kVersionDefault;
    appendLe32(out, kCentralHeaderSig);
    // The host sits in the high byte and the version in the low one; the next field, the version
    // needed to extract, has no host.
    appendLe16(out, static_cast<uint16_t>((e.host << 8) | version));
    appendLe16(out, version);
    appendLe16(out, r.flags);
    appendLe16(out, e.method);
    appendLe16(out, options.dosTime);
    appendLe16(out, options.dosDate);
    appendLe32(out, r.crc);
    appendLe32(out, field32(r.compressedSize, r.zip64));
    appendLe32(out, field32(r.uncompressedSize, r.zip64));
    appendLe16(out, static_cast<uint16_t>(e.name.size()));
    appendLe16(out, static_cast<uint16_t>(extra.size()));
    appendLe16(out, 0);  // comment length
    appendLe16(out, 0);  // disk
    appendLe16(out, 0);  // internal attributes
    appendLe32(out, e.externalAttrs);
    appendLe32(out, field32(r.localOffset, r.zip64));
    out += e.name;
    out += extra;
  }
  const uint64_t directorySize = out.size() - directoryOffset;
  const uint64_t count = entries.size();

  // A value equal to the marker already needs ZIP64, since in the classic record it would read as
  // "look elsewhere". A ZIP64 entry alone does not force these records.
  const bool zip64End = options.zip64End || count >= kSaturated16 ||
                        directoryOffset >= kSaturated32 || directorySize >= kSaturated32;
  if (zip64End) {
    const uint64_t zip64Offset = out.size();
    appendLe32(out, kZip64EndSig);
    // The recorded size leaves out the 4-byte signature and this 8-byte field itself.
    appendLe64(out, zip64_end::kSize - 12);
    appendLe16(out, static_cast<uint16_t>((kHostUnix << 8) | kVersionZip64));
    appendLe16(out, kVersionZip64);
    appendLe32(out, 0);  // disk
    appendLe32(out, 0);  // directory's disk
    appendLe64(out, count);
    appendLe64(out, count);
    appendLe64(out, directorySize);
    appendLe64(out, directoryOffset);
    // The locator directly precedes the classic end record, where readers look for it, and leads
    // them back to the ZIP64 end record.
    appendLe32(out, kZip64LocatorSig);
    appendLe32(out, 0);
    appendLe64(out, zip64Offset);
    // The total number of disks.
    appendLe32(out, 1);
  }
  where.directoryOffset = directoryOffset;
  where.directorySize = directorySize;
  where.endOffset = out.size();
  appendLe32(out, kEndSig);
  appendLe16(out, 0);
  appendLe16(out, 0);
  // Written twice below: the entries on this disk and the entries in all, equal for a single-disk
  // archive.
  const uint16_t count16 = zip64End ? kSaturated16 : static_cast<uint16_t>(count);
  appendLe16(out, count16);
  appendLe16(out, count16);
  appendLe32(out, zip64End ? kSaturated32 : static_cast<uint32_t>(directorySize));
  appendLe32(out, zip64End ? kSaturated32 : static_cast<uint32_t>(directoryOffset));
  // An override changes only the recorded length; the comment itself is still written in full.
  appendLe16(out, options.commentLength ? *options.commentLength
                                        : static_cast<uint16_t>(options.comment.size()));
  out += options.comment;

  if (layout) *layout = std::move(where);
  return out;
}

// The whole archive is built in memory before the file is touched, so a build that aborts leaves
// path as it was.
int writeZipFile(const std::string& path, const std::vector<ZipBuildEntry>& entries,
                 const ZipBuildOptions& options) {
  return writeWholeFile(path, buildZip(entries, options), 0644);
}
