/*
 * Finds the user's folders from the environment. userFolder() takes an absolute path from the
 * folder's variable and otherwise joins its relative part onto the result of homeFolder().
 */
#include "zemtraproxy/base/user_folders.hpp"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "zemtraproxy/base/platform.hpp"

namespace zemtra {

Error homeFolder(std::string& out) {
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        out = env;
        return {};
    }
#ifndef _WIN32
    // The record may lie in static storage that a later getpwuid() overwrites, so the path is
    // copied into `out` at once.
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr && user->pw_dir[0]) {
        out = user->pw_dir;
        return {};
    }
#endif
    return Error("cannot find the home folder");
}

Error userFolder(const UserFolder& folder, std::string& out) {
    if (const char* xdg = std::getenv(folder.variable); xdg != nullptr && xdg[0] == '/') {
        out = xdg;
        return {};
    }
    std::string home;
    if (Error error = homeFolder(home)) return error;
    out = platform::joinPath(home, folder.underHome);
    return {};
}

}  // namespace zemtra
