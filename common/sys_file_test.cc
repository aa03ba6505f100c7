/*
 * Runs readSmallFile over a table of cases, each building its own kind of file at one shared path,
 * then checks a path that does not exist.
 */
#include "common/sys_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// What should be a small file is read whole, or, when it is anything else,
// as nothing at all: never without end, never a part of it.
TEST(ReadSmallFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir t;
  const std::string at = t / "file";
  const off_t limit = kSmallFileLimit;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"a small file", [&] { writeTestFile(at, "{\"dir\":\"/x/\"}"); }, "{\"dir\":\"/x/\"}"},
      {"an empty file", [&] { writeTestFile(at, ""); }, ""},
      {"exactly the limit",
       [&] {
         writeTestFile(at, "");
         // Growing an empty file with truncate fills it with zero bytes, hence the expected string
         // of 8388608 NULs.
         ASSERT_EQ(::truncate(at.c_str(), limit), 0);
       },
       std::string(static_cast<size_t>(limit), '\0')},
      {"one byte past the limit",
       [&] {
         writeTestFile(at, "");
         ASSERT_EQ(::truncate(at.c_str(), limit + 1), 0);
       },
       ""},
      {"far past the limit",
       [&] {
         writeTestFile(at, "");
         // The size from fstat already rules this file out, so none of its 4 GiB is read.
         ASSERT_EQ(::truncate(at.c_str(), off_t{4} << 30), 0);
       },
       ""},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); }, ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ""},
      {"a directory", [&] { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's file; symlink, mkfifo and mkdir would fail on an existing path.
    removeTreeForTest(at);
    c.make();
    // The prefix shows that content is appended and that a refused file leaves out alone.
    std::string out = "kept:";
    EXPECT_EQ(readSmallFile(at, out), 0);
    EXPECT_EQ(out, "kept:" + c.expected);
  }
  std::string out;
  const char* op = nullptr;
  EXPECT_EQ(readSmallFile(t / "missing", out, &op), ENOENT);
  EXPECT_STREQ(op, "open");
}

}  // namespace
