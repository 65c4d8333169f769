#pragma once

#include <fcntl.h>

#include "zemtraproxy/base/log.hpp"

namespace zemtra::fuzz {

// The stages log a line per request; at thousands of runs a second that would bury
// libFuzzer's own report on standard error.
inline void silenceProcessLog() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) processLog().setOutput(fd);
}

}  // namespace zemtra::fuzz
