#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "install/file_id.h"

/// What tests put in a removal's way, as another process or another file
/// system would.
struct RemovalHooks {
  /// Called with a directory's descriptor as the removal takes each entry
  /// of it: tests add entries there as a writer would.
  std::function<void(int dirFd)> atEntry;
  /// The device the removal takes the directory `name` in `at` to be on,
  /// given what the system reported: tests make a folder stand for another
  /// file system without mounting one.
  std::function<dev_t(int at, const char* name, dev_t reported)> deviceOf;
};

/// What a removal must keep, and what it tells of what it leaves.
struct RemovalWatch {
  /// Files and folders never removed, by identity, whatever path leads to
  /// them: one met anywhere in the tree (the top too) ends the removal at
  /// once with EBUSY, and met is its index.
  std::vector<FileId> kept;
  size_t met = SIZE_MAX;
  /// Called for each entry left behind, with its path below the top (""
  /// for the top) and its status when it was looked at.
  std::function<void(const std::string& path, const struct stat& st)> onLeft;
};

/// Removes the entry name of the directory open as parentFd and everything
/// below it, without following any symbolic link: a link is removed, its
/// target stays. The entry must still be the object expected (the one its
/// checks judged), else nothing is removed and ESTALE is returned. The
/// removal stays on that object's file system: a directory of another one
/// mounted below (or bound there from elsewhere) is left whole, which fails
/// with EXDEV. The work is bounded: each pass over a directory handles at
/// most the entries it held when the pass began, and a directory gets a few
/// passes, so a process that keeps adding entries ends the removal with a
/// failure (ENOTEMPTY) instead of holding it up. The last step is an
/// unlinkat of name in parentFd. Returns 0, or the error number of the
/// first failure (the rest is still tried).
int removeTreeAt(int parentFd, const std::string& name, const FileId& expected,
                 const RemovalHooks* hooks = nullptr, RemovalWatch* watch = nullptr);

/// removeTreeAt where the top is reached from anchorFd by a path of one or
/// more components, each of which the caller has just checked to be the
/// folder it judged (JudgedDir::removeAll, where a folder that cannot be
/// read cannot be held open).
int removeTreeBelow(int anchorFd, const std::string& path, const FileId& expected,
                    const RemovalHooks* hooks = nullptr, RemovalWatch* watch = nullptr);
