#pragma once

#include <string>

/// Before an earlier installation in the directory open as dirFd is
/// removed: "refusing to remove DIR: its node is running as process PID;
/// stop it first" when a process of this user runs its go-pilvax (a link
/// there is not followed), else "".
std::string runningNodeRefusal(int dirFd, const std::string& dir);
