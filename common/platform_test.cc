#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/sys_file.h"
#include "tests/support/temp_dir.h"

namespace {

// The descriptors a child started by spawnChild finds open: ls of /dev/fd,
// written to captureFd (ls's own open of the folder shows too).
std::vector<std::string> childDescriptors(const std::string& out, int captureFd) {
  pid_t pid = -1;
  EXPECT_EQ(spawnChild("/bin/ls", {"ls", "-1", "/dev/fd/"}, captureFd, pid), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> listed;
  std::string text = readTestFile(out);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    listed.push_back(text.substr(start, end - start));
  }
  return listed;
}

// Whatever this process holds, inherited without close-on-exec or its own,
// the child gets 0, 1 and 2 only.
TEST(CloseTheRest, ChildGetsOnlyTheStandardDescriptors) {
  TempDir t;
  Fd capture;
  ASSERT_EQ(openFile(t / "out", O_WRONLY | O_CREAT | O_TRUNC, 0644, capture), 0);
  Fd own;
  ASSERT_EQ(openFile("/dev/null", O_RDONLY, 0, own), 0);
  // As a launcher may leave them: without close-on-exec, low and high.
  const int low = ::fcntl(own.get(), F_DUPFD, 5);
  const int high = ::fcntl(own.get(), F_DUPFD, 37);
  ASSERT_GE(low, 0);
  ASSERT_GE(high, 0);
  const std::vector<std::string> listed = childDescriptors(t / "out", capture.get());
  ::close(low);
  ::close(high);
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 3),
            (std::vector<std::string>{"0", "1", "2"}));
  for (const int fd : {low, high}) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), std::to_string(fd)), 0) << fd;
  }
  // Beside them, at most the one ls opened to list the folder.
  EXPECT_LE(listed.size(), 4u);
}

}  // namespace
