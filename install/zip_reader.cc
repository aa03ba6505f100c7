#include "install/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "install/zip_format.h"

namespace {

using namespace zipfmt;

// Compressed input is read in chunks of this size; stored data goes
// straight into the caller's buffer.
constexpr size_t kChunkSize = 512 * 1024;

// Local extra fields are usually a few dozen bytes; reading this much past
// the name lets the header and a small entry's data arrive in one read.
constexpr uint64_t kLocalExtraAllowance = 256;

// zlib counts in uInt; no single step asks for more than this.
constexpr size_t kMaxStep = 1u << 30;

ZipStatus status(ZipError error, int sysErr = 0) { return ZipStatus{error, sysErr}; }

// Reads exactly n bytes at offset: a short read means the bytes the
// records point at are not there.
ZipStatus readExactly(ZipSource& source, uint64_t offset, char* buf, size_t n) {
  ssize_t got = source.readAt(offset, buf, n);
  if (got < 0) return status(ZipError::kRead, errno);
  if (static_cast<size_t>(got) != n) return status(ZipError::kNotValid);
  return {};
}

// Replaces saturated sizes and offset with the values of the entry's ZIP64
// extra field. An extra field too short for the values it must hold is a
// damaged record; an entry without one keeps its 32-bit values.
bool applyZip64Extra(const char* extra, size_t length, ZipEntry& e, bool needUncompressed,
                     bool needCompressed, bool needOffset) {
  while (length >= kExtraHeaderSize) {
    uint16_t id = le16(extra);
    size_t bodyLength = le16(extra + 2);
    if (bodyLength > length - kExtraHeaderSize) return true;  // a torn field ends the list
    const char* body = extra + kExtraHeaderSize;
    if (id == kZip64ExtraId) {
      size_t at = 0;
      auto take = [&](uint64_t& field) {
        if (bodyLength - at < 8) return false;
        field = le64(body + at);
        at += 8;
        return true;
      };
      if (needUncompressed && !take(e.uncompressedSize)) return false;
      if (needCompressed && !take(e.compressedSize)) return false;
      if (needOffset && !take(e.localOffset)) return false;
      return true;
    }
    extra = body + bodyLength;
    length -= kExtraHeaderSize + bodyLength;
  }
  return true;
}

}  // namespace

// Byte ranges of the archive that hold its directory and end records.
struct ZipReader::Reserved {
  static constexpr size_t kMax = 4;
  struct Region {
    uint64_t start;
    uint64_t length;
  } regions[kMax];
  size_t count = 0;

  void add(uint64_t start, uint64_t length) {
    if (length > 0 && count < kMax) regions[count++] = {start, length};
  }
  bool holds(uint64_t offset) const {
    for (size_t r = 0; r < count; ++r) {
      if (offset >= regions[r].start && offset - regions[r].start < regions[r].length) return true;
    }
    return false;
  }
};

ssize_t FileSource::readAt(uint64_t offset, void* buf, size_t n) {
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  return preadFull(fd_.get(), buf, n, static_cast<off_t>(offset));
}

ssize_t MemorySource::readAt(uint64_t offset, void* buf, size_t n) {
  if (offset >= bytes_.size()) return 0;
  n = std::min<size_t>(n, bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, bytes_.data() + offset, n);
  return static_cast<ssize_t>(n);
}

bool isDirectoryEntry(const ZipEntry& entry, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  const unsigned host = entry.versionMadeBy >> 8;
  switch (host) {
    case kHostUnix:
    case kHostOsX:
      return ((entry.externalAttrs >> 16) & kUnixTypeMask) == kUnixDirectory;
    case kHostMsDos:
    case kHostNtfs:
    case kHostVfat:
      return (entry.externalAttrs & kDosDirectoryBit) != 0;
    default:
      return false;
  }
}

struct ZipReader::Inflater {
  z_stream zs{};
  bool ready = false;
};

ZipReader::ZipReader() : inflater_(new Inflater) {}

ZipReader::~ZipReader() {
  if (inflater_->ready) inflateEnd(&inflater_->zs);
}

std::string_view ZipReader::name(size_t i) const {
  return std::string_view(directory_).substr(entries_[i].nameOffset, entries_[i].nameLength);
}

ZipStatus ZipReader::open(const std::string& path) {
  Fd fd;
  if (int err = openFile(path, O_RDONLY, 0, fd)) return status(ZipError::kOpen, err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return status(ZipError::kRead, errno);
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return open(std::make_unique<FileSource>(std::move(fd), size));
}

ZipStatus ZipReader::open(std::unique_ptr<ZipSource> source) {
  source_ = std::move(source);
  current_ = nullptr;
  ZipStatus result;
  // The directory's size is bounded by the file's, but the file may still
  // be larger than memory allows.
  try {
    result = readDirectory();
  } catch (const std::bad_alloc&) {
    result = status(ZipError::kNoMemory);
  }
  if (!result.ok()) {
    entries_.clear();
    dataLimits_.clear();
    directory_.clear();
  }
  return result;
}

ZipStatus ZipReader::readDirectory() {
  entries_.clear();
  dataLimits_.clear();
  directory_.clear();
  const uint64_t fileSize = source_->size();
  if (fileSize < end::kSize) return status(ZipError::kNotValid);

  // The end record sits at the very end, or before a comment of at most
  // 65535 bytes.
  const size_t tailLength =
      static_cast<size_t>(std::min<uint64_t>(fileSize, end::kSize + kMaxComment));
  const uint64_t tailStart = fileSize - tailLength;
  std::string tail(tailLength, '\0');
  if (ZipStatus st = readExactly(*source_, tailStart, tail.data(), tailLength); !st.ok()) return st;

  bool sawSignature = false;
  size_t found = std::string::npos;
  for (size_t pos = tailLength - end::kSize + 1; pos-- > 0;) {
    if (le32(tail.data() + pos) != kEndSig) continue;
    sawSignature = true;
    size_t commentLength = le16(tail.data() + pos + end::kCommentLength);
    if (commentLength <= tailLength - pos - end::kSize) {
      found = pos;
      break;
    }
  }
  if (found == std::string::npos) {
    return status(sawSignature ? ZipError::kInvalidCommentLength : ZipError::kNotValid);
  }
  const char* record = tail.data() + found;
  const uint64_t endOffset = tailStart + found;
  uint64_t count = le16(record + end::kEntries);
  uint64_t directorySize = le32(record + end::kDirectorySize);
  uint64_t directoryOffset = le32(record + end::kDirectoryOffset);
  // What no entry's data may reach into: the directory and the end records.
  Reserved reserved;
  reserved.add(endOffset, end::kSize + le16(record + end::kCommentLength));

  if (endOffset >= zip64_locator::kSize) {
    char locator[zip64_locator::kSize];
    if (ZipStatus st =
            readExactly(*source_, endOffset - zip64_locator::kSize, locator, sizeof locator);
        !st.ok()) {
      return st;
    }
    if (le32(locator + zip64_locator::kSignature) == kZip64LocatorSig) {
      const uint64_t zip64Offset = le64(locator + zip64_locator::kEndOffset);
      const uint64_t zip64Limit = endOffset - zip64_locator::kSize;
      if (zip64Offset > zip64Limit || zip64Limit - zip64Offset < zip64_end::kSize) {
        return status(ZipError::kNotValid);
      }
      char zip64[zip64_end::kSize];
      if (ZipStatus st = readExactly(*source_, zip64Offset, zip64, sizeof zip64); !st.ok()) {
        return st;
      }
      if (le32(zip64 + zip64_end::kSignature) != kZip64EndSig) return status(ZipError::kNotValid);
      reserved.add(zip64Offset, zip64_end::kSize);
      reserved.add(zip64Limit, zip64_locator::kSize);
      count = le64(zip64 + zip64_end::kEntries);
      directorySize = le64(zip64 + zip64_end::kDirectorySize);
      directoryOffset = le64(zip64 + zip64_end::kDirectoryOffset);
    }
  }

  if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset) {
    return status(ZipError::kNotValid);
  }
  // Every record takes at least its fixed part, so the count cannot exceed
  // what the directory's bytes could hold; nothing is reserved beyond that.
  if (count > directorySize / central::kSize) return status(ZipError::kNotValid);
  if (directorySize > std::numeric_limits<size_t>::max()) return status(ZipError::kNotValid);

  directory_.resize(static_cast<size_t>(directorySize));
  if (ZipStatus st = readExactly(*source_, directoryOffset, directory_.data(), directory_.size());
      !st.ok()) {
    return st;
  }
  entries_.reserve(static_cast<size_t>(count));

  size_t pos = 0;
  const size_t limit = directory_.size();
  for (uint64_t i = 0; i < count; ++i) {
    if (limit - pos < central::kSize) return status(ZipError::kNotValid);
    const char* r = directory_.data() + pos;
    if (le32(r + central::kSignature) != kCentralHeaderSig) return status(ZipError::kNotValid);
    const size_t nameLength = le16(r + central::kNameLength);
    const size_t extraLength = le16(r + central::kExtraLength);
    const size_t commentLength = le16(r + central::kCommentLength);
    const size_t recordLength = central::kSize + nameLength + extraLength + commentLength;
    if (recordLength > limit - pos) return status(ZipError::kNotValid);

    ZipEntry e;
    e.nameOffset = pos + central::kSize;
    e.nameLength = static_cast<uint16_t>(nameLength);
    e.versionMadeBy = le16(r + central::kVersionMadeBy);
    e.flags = le16(r + central::kFlags);
    e.method = le16(r + central::kMethod);
    e.crc = le32(r + central::kCrc);
    e.externalAttrs = le32(r + central::kExternalAttrs);
    e.compressedSize = le32(r + central::kCompressedSize);
    e.uncompressedSize = le32(r + central::kUncompressedSize);
    e.localOffset = le32(r + central::kLocalOffset);
    const bool needUncompressed = e.uncompressedSize == kSaturated32;
    const bool needCompressed = e.compressedSize == kSaturated32;
    const bool needOffset = e.localOffset == kSaturated32;
    if ((needUncompressed || needCompressed || needOffset) &&
        !applyZip64Extra(r + central::kSize + nameLength, extraLength, e, needUncompressed,
                         needCompressed, needOffset)) {
      return status(ZipError::kNotValid);
    }
    entries_.push_back(e);
    pos += recordLength;
  }
  reserved.add(directoryOffset, directorySize);
  placeEntries(reserved, fileSize);
  return {};
}

void ZipReader::placeEntries(const Reserved& reserved, uint64_t fileSize) {
  // One sorted list of every start answers, for each entry, where the next
  // record begins; no pair of entries is ever compared directly.
  std::vector<uint64_t> starts;
  starts.reserve(entries_.size() + Reserved::kMax);
  for (const ZipEntry& e : entries_) starts.push_back(e.localOffset);
  for (size_t r = 0; r < reserved.count; ++r) starts.push_back(reserved.regions[r].start);
  std::sort(starts.begin(), starts.end());

  dataLimits_.assign(entries_.size(), 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t start = entries_[i].localOffset;
    if (reserved.holds(start)) continue;
    const auto next = std::upper_bound(starts.begin(), starts.end(), start);
    // `start` itself is in the list; a second copy is a shared local header.
    if (next - starts.begin() >= 2 && *(next - 2) == start) continue;
    dataLimits_[i] = next == starts.end() ? fileSize : std::min(*next, fileSize);
  }
}

ZipStatus ZipReader::openEntry(size_t i) {
  current_ = nullptr;
  ended_ = false;
  inflateDone_ = false;
  produced_ = 0;
  crc_ = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
  chunkPos_ = chunkEnd_ = 0;
  streamStatus_ = {};

  const ZipEntry& e = entries_[i];
  auto refuse = [this](ZipStatus st) {
    streamStatus_ = st;
    return st;
  };
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return refuse(status(ZipError::kUnsupportedMethod));
  }
  if (chunk_.empty()) chunk_.resize(kChunkSize);

  // One read brings the local header and, for a small entry, its data.
  const uint64_t fileSize = source_->size();
  if (e.localOffset > fileSize || fileSize - e.localOffset < local::kSize) {
    return refuse(status(ZipError::kNotValid));
  }
  const uint64_t guess = local::kSize + e.nameLength + kLocalExtraAllowance +
                         std::min<uint64_t>(e.compressedSize, kChunkSize);
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>({guess, kChunkSize, fileSize - e.localOffset}));
  ssize_t got = source_->readAt(e.localOffset, chunk_.data(), want);
  if (got < 0) return refuse(status(ZipError::kRead, errno));
  if (static_cast<size_t>(got) < local::kSize ||
      le32(chunk_.data() + local::kSignature) != kLocalHeaderSig) {
    return refuse(status(ZipError::kNotValid));
  }
  // The local header's own lengths place the data; they may differ from
  // the central directory's.
  const uint64_t dataStart = e.localOffset + local::kSize +
                             le16(chunk_.data() + local::kNameLength) +
                             le16(chunk_.data() + local::kExtraLength);
  // Data that reaches into the next record, or past the end of the file,
  // would be read twice or not at all; either way the entry is not sound.
  const uint64_t limit = dataLimits_[i];
  if (dataStart > limit || e.compressedSize > limit - dataStart) {
    return refuse(status(ZipError::kNotValid));
  }
  const uint64_t bufferedEnd = e.localOffset + static_cast<uint64_t>(got);
  nextOffset_ = dataStart;
  inputLeft_ = e.compressedSize;
  if (dataStart < bufferedEnd) {
    const uint64_t buffered = std::min<uint64_t>(bufferedEnd - dataStart, inputLeft_);
    chunkPos_ = static_cast<size_t>(dataStart - e.localOffset);
    chunkEnd_ = chunkPos_ + static_cast<size_t>(buffered);
    inputLeft_ -= buffered;
    nextOffset_ += buffered;
  }

  if (e.method == kMethodDeflate) {
    z_stream& zs = inflater_->zs;
    if (!inflater_->ready) {
      zs = z_stream{};
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return refuse(status(ZipError::kNoMemory));
      inflater_->ready = true;
    } else if (inflateReset(&zs) != Z_OK) {
      return refuse(status(ZipError::kNoMemory));
    }
  }
  current_ = &e;
  return {};
}

ssize_t ZipReader::readEntry(void* buf, size_t n) {
  if (!current_ || !streamStatus_.ok()) return -1;
  if (ended_ || n == 0) return 0;
  n = std::min(n, kMaxStep);
  auto* out = static_cast<char*>(buf);
  return current_->method == kMethodStored ? readStored(out, n) : readDeflated(out, n);
}

ssize_t ZipReader::fail(ZipError error, int sysErr) {
  streamStatus_ = status(error, sysErr);
  return -1;
}

ssize_t ZipReader::finish() {
  if (crc_ != current_->crc) return fail(ZipError::kChecksumMismatch);
  ended_ = true;
  return 0;
}

ssize_t ZipReader::readStored(char* out, size_t n) {
  const ZipEntry& e = *current_;
  // Bytes beyond the recorded size are never handed out.
  const uint64_t deliverable = std::min(e.compressedSize, e.uncompressedSize);
  if (produced_ == deliverable) {
    if (e.compressedSize != e.uncompressedSize) return fail(ZipError::kLengthMismatch);
    return finish();
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, deliverable - produced_));
  size_t got;
  if (chunkPos_ < chunkEnd_) {
    got = std::min(want, chunkEnd_ - chunkPos_);
    std::memcpy(out, chunk_.data() + chunkPos_, got);
    chunkPos_ += got;
  } else {
    ssize_t r = source_->readAt(nextOffset_, out, want);
    if (r < 0) return fail(ZipError::kRead, errno);
    if (r == 0) return fail(ZipError::kTruncated);
    got = static_cast<size_t>(r);
    nextOffset_ += got;
    inputLeft_ -= std::min<uint64_t>(got, inputLeft_);
  }
  crc_ = static_cast<uint32_t>(
      crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(got)));
  produced_ += got;
  return static_cast<ssize_t>(got);
}

bool ZipReader::refill() {
  if (chunkPos_ < chunkEnd_ || inputLeft_ == 0) return true;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(inputLeft_, chunk_.size()));
  ssize_t r = source_->readAt(nextOffset_, chunk_.data(), want);
  if (r < 0) {
    fail(ZipError::kRead, errno);
    return false;
  }
  if (r == 0) {
    fail(ZipError::kTruncated);
    return false;
  }
  chunkPos_ = 0;
  chunkEnd_ = static_cast<size_t>(r);
  nextOffset_ += chunkEnd_;
  inputLeft_ -= chunkEnd_;
  return true;
}

ssize_t ZipReader::readDeflated(char* out, size_t n) {
  const ZipEntry& e = *current_;
  if (inflateDone_) {
    return produced_ == e.uncompressedSize ? finish() : fail(ZipError::kLengthMismatch);
  }
  // Once the recorded size is reached the stream must end without another
  // byte; any further output is surplus and fails the entry.
  const bool full = produced_ == e.uncompressedSize;
  const size_t room =
      full ? n : static_cast<size_t>(std::min<uint64_t>(n, e.uncompressedSize - produced_));
  z_stream& zs = inflater_->zs;
  for (;;) {
    if (!refill()) return -1;
    zs.next_in = reinterpret_cast<Bytef*>(chunk_.data() + chunkPos_);
    zs.avail_in = static_cast<uInt>(chunkEnd_ - chunkPos_);
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const size_t consumed = (chunkEnd_ - chunkPos_) - zs.avail_in;
    const size_t got = room - zs.avail_out;
    chunkPos_ += consumed;
    if (ret == Z_STREAM_END) {
      inflateDone_ = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return fail(ZipError::kDataError);
    }
    if (got > 0) {
      if (full) return fail(ZipError::kLengthMismatch);
      crc_ = static_cast<uint32_t>(
          crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(got)));
      produced_ += got;
      return static_cast<ssize_t>(got);
    }
    if (inflateDone_) {
      return produced_ == e.uncompressedSize ? finish() : fail(ZipError::kLengthMismatch);
    }
    // refill() left input in hand unless the entry's data is used up, so a
    // step that consumed nothing has stalled, or the stream ended early:
    // either way it can never finish.
    if (consumed == 0) return fail(ZipError::kDataError);
  }
}
