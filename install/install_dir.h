#pragma once

// The installation directory, from the configured text to the open
// directory that the later steps write into, in three steps. None of them
// prints anything: the sequence prints every line.
//
//   checkInstallDir       before anything is touched; a refusal is the text
//                         of "get dir error![REASON]"
//   removeOldInstallation false: "Remove pilvaxNetwork error!", and on
//   makeInstallDir        Made, or "mkdir error!", or a refusal as above
//
// A dir that is a link of the user's or root's to a directory stands for
// that directory: it is judged, emptied and made there, and the link stays.

#include <string>
#include <vector>

#include "common/sys_file.h"
#include "install/file_id.h"
#include "install/judged_dir.h"
#include "install/install_dir_policy.h"

/// What the check found, handed to the two steps after it.
struct InstallDirPlan {
  std::string shown;          // dir as configured, for the reasons
  bool exists = false;        // a directory is there whose contents go
  bool keep = false;          // root's, not this user's: emptied, never removed
  bool notOwn = false;        // not the user's to use: nothing is touched, "mkdir error!"
  JudgedDir parent;           // the directory holding it, links followed (exists only)
  std::string name;           // its name there
  FileId judged;              // its identity when judged (exists only)
  // What the removal must never take, whatever path leads there: the key
  // file, the run folder's files, and every folder that holds one of them.
  std::vector<FileId> kept;
  std::vector<std::string> keptShown;  // how each is named in a refusal
};

/// The archive being installed, as the check needs it.
struct InstalledArchive {
  std::string name;            // its file name, which its copy in dir has too
  std::vector<TopEntry> tops;  // what its extraction puts at the top
};

/// Before anything is touched: dir must be an absolute path that the system
/// can look up (else PathExists's error text is the reason); every folder
/// on the way, links followed, must be one that only root or this user can
/// change; and an existing directory must be neither the root nor hold the
/// working directory or the key file, and hold nothing but what an
/// installation leaves (removalRefusal). Returns "" with the plan filled, else
/// the reason, such as "refusing to remove DIR: it holds Documents, which
/// no installation leaves". runFiles are the files in the working
/// directory that the run reads later, named as the run names them.
std::string checkInstallDir(const std::string& dir, const std::string& keyFile,
                            const InstalledArchive& archive, InstallDirPlan& plan,
                            const std::vector<std::string>& runFiles = {});
enum class RemovalOutcome {
  Removed,       // nothing stays, or there was nothing to remove
  Failed,        // "Remove pilvaxNetwork error!", and the run goes on
  LeftToOthers,  // "Remove pilvaxNetwork error!", then "get dir error![REASON]"
  MetKept,       // "get dir error![REASON]": it met a file the run needs
};

/// Removes what the plan found: the directory and all in it, or only what is
/// in it when it is to be kept. Nothing when there is nothing to remove or
/// the directory is not the user's. Never removes what plan.kept names: it
/// stops where it meets one. What a failed removal leaves must be root's or
/// the user's and writable by no one else for the run to go on in it.
/// reason is set for the outcomes that stop the run.
RemovalOutcome removeOldInstallation(InstallDirPlan& plan, std::string& reason);

enum class MakeOutcome { Made, MkdirError, Refused };

/// The directory to write into, as makeInstallDir left it.
struct MadeInstallDir {
  MakeOutcome outcome = MakeOutcome::MkdirError;
  Fd dir;                  // the installation directory, open (Made)
  Fd place;                // where dir + NAME lands: dir itself, or for a dir
                           // without its trailing "/" the folder holding it
  std::string namePrefix;  // the start of those names in place ("" with "/")
  std::string reason;      // Refused: the text of "get dir error![REASON]"
};

/// Makes the missing folders on the way (mode 0777 before the umask) and
/// the directory, from descriptors, never through a link that leads
/// nowhere, judging each folder as the check did once it exists. Takes an
/// existing directory only when it is a real one of this user's or root's
/// that not every user may write. Then refuses, as the check does, a
/// directory that is the root or holds the working directory or the key.
MadeInstallDir makeInstallDir(const InstallDirPlan& plan, const std::string& keyFile);
