#pragma once

// Following a path as a lookup by the system would, one component at a time
// from directory descriptors, so that each component can be judged before it
// is entered and what is entered is what was judged. Links are followed and
// each one is shown as a component of its own; ".." goes back to the
// directory the walk came from.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sys_file.h"
#include "install/file_id.h"

/// A directory the walk reached: open itself, or, where it cannot be opened
/// (a lookup-only open needs read permission where the system has none),
/// the nearest open one above it and the names from there.
struct DirRef {
  std::shared_ptr<const Fd> anchor;
  std::string rel;  // "" when anchor is the directory itself

  int at() const { return anchor ? anchor->get() : -1; }
  /// name below this directory, as seen from at().
  std::string child(const std::string& name) const { return rel.empty() ? name : rel + "/" + name; }
  /// "." or rel: the directory itself as seen from at().
  std::string self() const { return rel.empty() ? "." : rel; }
};

/// One component about to be entered (or made, or found missing): the
/// directory that holds it and the component's own status, a link not
/// followed (null when it does not exist). The texts are the path as
/// walked, for reasons.
struct PathStep {
  const struct stat& parent;
  const struct stat* entry;
  std::string parentShown;
  std::string entryShown;
};

struct ResolveOptions {
  bool followLast = true;   // else the last component is not looked at
  bool makeMissing = false; // make each missing directory (mkdirat, mode) instead of counting it
  mode_t mode = 0777;
};

/// Where a walk ended.
struct Resolved {
  DirRef dir;                 // the deepest directory reached
  struct stat dirStat {};     // its status
  size_t missing = 0;         // components below it still to be made
  bool passedMissing = false; // some component on the way did not exist
  bool viaDanglingLink = false;  // a missing component was named by a link
  bool endsAtNonDirectory = false;  // the last component is there but no directory
  bool atStart = false;       // dir is the start (or the root): it has no parent here
  DirRef parent;              // the directory holding dir (unless atStart)
  std::string name;           // dir's name there
  DirRef writtenParent;       // the folder holding the path's last component as written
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

/// The identities of ref's directory and every one above it, innermost
/// first, up to the root. Returns 0 or the error number.
int ancestorChain(const DirRef& ref, std::vector<FileId>& chain);

/// A fresh descriptor for ref's directory (a real open, readable), for
/// callers that need one of their own. Returns 0 or the error number.
int openReadable(const DirRef& ref, Fd& out);
