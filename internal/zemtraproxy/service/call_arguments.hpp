#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// The arguments of one page call, read from their JSON list. Every error names the
// operation and the argument, so the page shows what went wrong.
class CallArguments {
public:
    // `text` empty or blank counts as no arguments.
    static Error read(std::string_view operation, std::string_view text, CallArguments& out);

    Error expectCount(std::size_t count) const;
    // `index` counts from 0; messages count from 1.
    Error text(std::size_t index, std::string& out) const;
    Error boolean(std::size_t index, bool& out) const;
    // A record read as config.json is read; null reads as an empty record.
    Error config(std::size_t index, Config& out) const;

private:
    Error wrongType(std::size_t index, std::string_view want) const;

    std::string operation_;
    json::Array values_;
};

}  // namespace zemtra
