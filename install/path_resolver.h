#pragma once

// Following a path as a lookup by the system would, one component at a time
// from directory descriptors, so that each component can be judged before it
// is entered and what is entered is what was judged. Links are followed and
// each one is shown as a component of its own; ".." goes back to the
// directory the walk came from.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "install/judged_dir.h"

/// One component about to be entered (or made, or found missing): the
/// directory that holds it and the component's own status, a link not
/// followed (null when it does not exist). The texts are the path as
/// walked, for reasons.
struct PathStep {
  const struct stat& parent;
  const struct stat* entry;
  std::string parentShown;
  std::string entryShown;
  const JudgedDir& parentDir;  // the directory that holds it
};

struct ResolveOptions {
  bool followLast = true;   // else the last component is not looked at
  bool makeMissing = false; // make each missing directory (mkdirat, mode) instead of counting it
  mode_t mode = 0777;
};

/// Where a walk ended.
struct Resolved {
  JudgedDir dir;              // the deepest directory reached
  struct stat dirStat {};     // its status
  size_t missing = 0;         // components below it still to be made
  bool passedMissing = false; // some component on the way did not exist
  bool viaDanglingLink = false;  // a missing component was named by a link
  bool endsAtNonDirectory = false;  // the last component is there but no directory
  bool atStart = false;       // dir is the start (or the root): it has no parent here
  JudgedDir parent;           // the directory holding dir (unless atStart)
  std::string name;           // dir's name there
  JudgedDir writtenParent;    // the folder holding the path's last component as written
  struct stat writtenParentStat {};  // its status
  bool writtenParentMissing = false;  // not there yet: writtenParent is only above it
  std::string writtenName;    // that component ("" for the root)
  std::vector<struct stat> lastLinks;  // links followed after the last written component
};

/// Returned when onStep ended the walk.
constexpr int kWalkStopped = -1;

/// Walks path from the root or the working directory. From the first
/// component that cannot be entered on, the rest are names still to be
/// made, where ".." takes one back; with makeMissing each is made instead,
/// except one named by a link (ENOENT). onStep sees each existing component
/// before it is entered, and each missing one before it is counted or made
/// (and once made), and ends the walk by returning false.
/// Returns 0, kWalkStopped, or the error number of a step that failed
/// (EAGAIN: a component was replaced between its look and its open).
int resolvePath(const std::string& path, const ResolveOptions& options,
                const std::function<bool(const PathStep&)>& onStep, Resolved& end);
