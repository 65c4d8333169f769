#pragma once

#include <cstdio>
#include <string_view>

namespace zemtra::fuzz {

// A broken property is a finding: say which one, then stop so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    __builtin_trap();
}

inline void check(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

}  // namespace zemtra::fuzz
