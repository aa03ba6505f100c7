#pragma once

#include <string>
#include <string_view>

/// The system's description of an error number, all in lower case
/// ("no such file or directory", "permission denied").
std::string systemDescription(int err);

/// "OP PATH: description", the form of every file-system and start error.
std::string pathErrorText(std::string_view op, std::string_view path, int err);

/// A failed operation on a path, as a value the caller prints or passes on:
/// the operation's word ("open", "stat", "mkdir", "read", "write",
/// "fork/exec"), the path as the user knows it, and the error number.
/// err 0: nothing failed.
struct PathError {
  const char* op = "";
  std::string path;
  int err = 0;

  bool failed() const { return err != 0; }
  /// pathErrorText of the three.
  std::string text() const { return pathErrorText(op, path, err); }
};
