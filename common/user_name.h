#pragma once

#include <sys/types.h>

#include <string>

/// The user's name, or "uid N" for one the user database does not know;
/// each looked up once.
const std::string& userName(uid_t uid);
