/*
 * Checks the SHA-256 code two ways: against fixed digests, with each message hashed whole and
 * again in pieces, and against a system checksum command run over files written to a temporary
 * directory. The second check builds the expected listing itself and compares it with the
 * command's whole output, so digests, names and order must all agree.
 */
#include "release/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_with_args.h"
#include "tests/support/temp_dir.h"

namespace {

std::string hexOf(const std::array<uint8_t, 32>& digest) {
  std::string hex;
  for (uint8_t b : digest) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The published test vectors, the long ones fed in awkward pieces too.
TEST(Sha256, GivesTheStandardDigests) {
  const std::string million(1000000, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "op"
       "qrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    SCOPED_TRACE(message.substr(0, 20));
    EXPECT_EQ(sha256Hex(message), digest);
    // Pieces of 63 and 65 drift across the 64-byte block boundary, while 4096 is exactly 64
    // blocks. For the empty message the inner loop never runs, so finish() is called without any
    // update().
    for (size_t piece : {1, 63, 65, 4096}) {
      Sha256 hash;
      for (size_t at = 0; at < message.size(); at += piece) hash.update(message.substr(at, piece));
      EXPECT_EQ(hexOf(hash.finish()), digest) << "in pieces of " << piece;
    }
  }
}

// Lengths around the padding's block boundaries, against the system's tool.
TEST(Sha256, AgreesWithTheSystemTool) {
  const std::vector<std::string> tool = sha256Command();
  if (tool.empty()) GTEST_SKIP() << "neither sha256sum nor shasum is installed";
  TempDir t;
  // The command's own leading arguments must stay ahead of the file names appended below.
  std::vector<std::string> args(tool.begin() + 1, tool.end());
  std::string want;
  // Padding adds a 0x80 byte and an 8-byte length: 55 + 9 = 64 just fills one block, while 56
  // needs a second. 119 and 120 repeat this one block later.
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70001}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>((i * 131 + n) % 251);
    const std::string name = "data-" + std::to_string(n);
    writeTestFile(t / name, data);
    // A bare name works because the command runs inside the temporary directory, and it is also
    // what the command prints back.
    args.push_back(name);
    want += sha256Hex(data) + "  " + name + "\n";
  }
  RunOptions options;
  options.cwd = t.path();
  RunResult r = runWithArgs(t.path(), tool[0], args, options);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

}  // namespace
