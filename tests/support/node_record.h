#pragma once

#include <string>
#include <vector>

/// Environment variable naming the file the stand-in node writes its record
/// to; its init run writes to the same name with ".init" appended.
constexpr const char* kNodeRecordEnv = "STAND_IN_NODE_RECORD";
/// Exit status of the stand-in's init run (default 0).
constexpr const char* kInitExitEnv = "STAND_IN_INIT_EXIT";
/// Seconds the stand-in node stays running after writing its record (default 0).
constexpr const char* kNodeStayEnv = "STAND_IN_NODE_STAY";
/// A FIFO the stand-in node, once its record is written, reads to end of
/// file before it ends: it runs until the test opens and closes the FIFO.
constexpr const char* kNodeGateEnv = "STAND_IN_NODE_GATE";
/// Exit status of the stand-in node once it ends of itself (default 0).
constexpr const char* kNodeExitEnv = "STAND_IN_NODE_EXIT";
/// Any variable the test sets to show the node got the launcher's environment.
constexpr const char* kNodeProbeEnv = "STAND_IN_PROBE";

/// What the stand-in node saw when it started.
struct NodeRecord {
  std::vector<std::string> argv;   // byte for byte, argv[0] included
  std::string cwd;
  bool stdinIsDevNull = false;
  std::vector<int> openFds;        // every open descriptor
  long pgid = 0;
  std::string probeEnv;            // value of STAND_IN_PROBE, or empty
  bool probeEnvSet = false;
  std::vector<int> ignoredSignals; // signals not at their default disposition
  bool signalMaskEmpty = false;
  long umask = -1;                 // the file mode creation mask it was given
  long pid = 0;                    // its process id
};

/// Reads a record the stand-in wrote; false when missing or damaged.
bool readNodeRecord(const std::string& path, NodeRecord& out);

/// Writes a record (used by the stand-in node itself); false on failure.
bool writeNodeRecord(const std::string& path, const NodeRecord& record);
