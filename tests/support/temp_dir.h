#pragma once

#include <string>

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
/// when the object goes. path() holds no symbolic link and ends with "/".
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + name.
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

/// Removes a tree without following symbolic links; best effort.
void removeTreeForTest(const std::string& path);

/// `text` with every "{d}" replaced by dir: test tables name paths below a
/// folder made at run time.
std::string withDirFor(const std::string& text, const std::string& dir);

/// Test file helpers; they abort the test binary on failure, never silently.
void writeTestFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string readTestFile(const std::string& path);
/// readTestFile, read once per path (for the large built programs).
const std::string& fileBytes(const std::string& path);
bool testPathExists(const std::string& path);
/// The permission bits of path (lstat), or -1.
int testFileMode(const std::string& path);
