#pragma once

#include <sys/types.h>

#include <string>

/// The user's name, or "uid N" for one the user database does not know;
/// each looked up once.
const std::string& userName(uid_t uid);

/// "belongs to OWNER, not to RUNNER, who runs the PROGRAM": how both
/// programs name whose a file is and who runs them, by name, since "another
/// user" reads as the operator's own folder under sudo.
std::string belongsToAnother(const std::string& owner, const std::string& runner,
                             const char* program);
