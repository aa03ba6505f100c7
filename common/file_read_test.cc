#include "common/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "common/sys_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Each kind of file a wrong path can name, read as a small file is: whole,
// or refused with what it was, never without end and never a part of it.
TEST(ReadBounded, SaysWhatItFound) {
  TempDir t;
  const std::string at = t / "file";
  const off_t limit = 4096;
  const auto sized = [&](off_t size) {
    writeTestFile(at, "");
    ASSERT_EQ(::truncate(at.c_str(), size), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    ReadEnd end;
    std::string bytes;
  };
  const Case cases[] = {
      {"a small file", [&] { writeTestFile(at, "{\"dir\":\"/x/\"}"); }, ReadEnd::kWhole,
       "{\"dir\":\"/x/\"}"},
      {"an empty file", [&] { writeTestFile(at, ""); }, ReadEnd::kWhole, ""},
      {"exactly the limit", [&] { sized(limit); }, ReadEnd::kWhole,
       std::string(static_cast<size_t>(limit), '\0')},
      {"one byte past the limit", [&] { sized(limit + 1); }, ReadEnd::kTooLarge, ""},
      {"far past the limit", [&] { sized(off_t{4} << 30); }, ReadEnd::kTooLarge, ""},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); },
       ReadEnd::kNotRegular, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ReadEnd::kNotRegular, ""},
      {"a directory", [&] { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, ReadEnd::kNotRegular, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTreeForTest(at);
    c.make();
    const FileRead r = readBoundedFile(at, static_cast<size_t>(limit));
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.bytes, c.bytes);
  }
  const FileRead missing = readBoundedFile(t / "missing", static_cast<size_t>(limit));
  EXPECT_EQ(missing.end, ReadEnd::kFailed);
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_STREQ(missing.op, "open");
}

// What has no size to check first (a pipe, or a file that grows while it is
// read) is stopped at the limit as it is read.
TEST(ReadBounded, StopsAtTheLimitWhileReading) {
  for (size_t fed : {size_t{100}, size_t{101}, size_t{1} << 20}) {
    SCOPED_TRACE(fed);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd readEnd(ends[0]);
    std::thread writer([fd = ends[1], fed] {
      const std::string data(fed, 'x');
      (void)writeAll(fd, data.data(), data.size());
      ::close(fd);
    });
    const FileRead r = readBounded(readEnd.get(), 100, FileKinds::kAny);
    std::string rest;  // so that the writer ends
    (void)readToEnd(readEnd.get(), rest);
    writer.join();
    EXPECT_EQ(r.end, fed <= 100 ? ReadEnd::kWhole : ReadEnd::kTooLarge);
    EXPECT_EQ(r.bytes, fed <= 100 ? std::string(fed, 'x') : "");
    EXPECT_EQ(r.errorNumber(), fed <= 100 ? 0 : EFBIG);
  }
  const FileRead directory = readBoundedFile(".", 100, FileKinds::kAny);
  EXPECT_EQ(directory.end, ReadEnd::kFailed);
  EXPECT_EQ(directory.err, EISDIR);
  EXPECT_STREQ(directory.op, "read");
}

}  // namespace
