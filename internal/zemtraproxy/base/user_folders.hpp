#pragma once

#include <string>

#include "zemtraproxy/base/error.hpp"

namespace zemtra {

// The user's own folders after the XDG base directory rules: the variable when it holds an
// absolute path (relative ones are invalid and ignored), else the folder under the home folder.
struct UserFolder {
    const char* variable;
    const char* underHome;
};
inline constexpr UserFolder kConfigHome{"XDG_CONFIG_HOME", ".config"};
inline constexpr UserFolder kStateHome{"XDG_STATE_HOME", ".local/state"};
inline constexpr UserFolder kCacheHome{"XDG_CACHE_HOME", ".cache"};

// $HOME, else the account's home folder; an error when neither is known.
Error homeFolder(std::string& out);
Error userFolder(const UserFolder& folder, std::string& out);

}  // namespace zemtra
