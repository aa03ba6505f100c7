#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "common/sys_file.h"

namespace {

// Reserving is only a hint; past this, reading proves whether the file fits
// before memory is asked for.
constexpr uint64_t kReserveLimit = uint64_t{1} << 30;

FileRead ended(ReadEnd end, int err = 0) {
  FileRead r;
  r.end = end;
  r.err = err;
  return r;
}

}  // namespace

int FileRead::errorNumber() const {
  switch (end) {
    case ReadEnd::kWhole:
      return 0;
    case ReadEnd::kNotRegular:
      return EINVAL;
    case ReadEnd::kTooLarge:
      return EFBIG;
    case ReadEnd::kFailed:
      break;
  }
  return err;
}

FileRead readBounded(int fd, size_t limit, FileKinds kinds) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ended(ReadEnd::kFailed, errno);
  const bool regular = S_ISREG(st.st_mode);
  if (!regular && kinds == FileKinds::kRegularOnly) return ended(ReadEnd::kNotRegular);
  FileRead r;
  if (regular && st.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > limit) return ended(ReadEnd::kTooLarge);
    if (size <= kReserveLimit) {
      try {
        r.bytes.reserve(static_cast<size_t>(size));
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    }
  }
  // readToEnd stops with EFBIG at the limit, so a file that grows meanwhile
  // cannot hold the read up either.
  r.err = readToEnd(fd, r.bytes, limit);
  if (r.err == EFBIG) return ended(ReadEnd::kTooLarge);
  r.end = r.err == 0 ? ReadEnd::kWhole : ReadEnd::kFailed;
  return r;
}

FileRead readBoundedFile(const std::string& path, size_t limit, FileKinds kinds) {
  Fd fd;
  if (int err = openFile(path, O_RDONLY | O_NONBLOCK, 0, fd)) {
    FileRead r = ended(ReadEnd::kFailed, err);
    r.op = "open";
    return r;
  }
  return readBounded(fd.get(), limit, kinds);
}
