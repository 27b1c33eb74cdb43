// core.sharedRepository: the permissions git gives the files and directories
// it writes in a repository shared by a group (or by everyone), so that the
// other members can keep working in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "status.h"

namespace lindenmoor {

// git's reading of the setting: 0 leaves the umask alone ("umask", false),
// a positive value adds permission bits ("group", true: 0660; "all",
// "world", "everybody": 0664), a negative one sets exactly -value (an octal
// "0xxx"). False for a value git refuses.
bool parseSharedRepository(std::string_view value, int* shared);

// The mode a file (or, with its type bits, a directory) of mode gets.
mode_t sharedMode(mode_t mode, int shared);

// Gives path the mode sharedMode() says; nothing when shared is 0.
Status adjustSharedPermissions(const std::string& path, int shared);

}  // namespace lindenmoor
