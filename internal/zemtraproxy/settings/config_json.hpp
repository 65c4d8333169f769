#pragma once

#include <string>
#include <string_view>

#include "zemtraproxy/base/error.hpp"
#include "zemtraproxy/json/json.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// Reads a record by the rules of config.json, wherever it comes from (the file, the settings
// page): keys not named are ignored, null counts as absent, upstream entries are added to
// those `into` holds. A member of the wrong type is skipped and the first such error
// returned; what was taken from the text stays in `into`.
Error decodeConfigValue(const json::Value& root, Config& into);
Error decodeConfig(std::string_view text, Config& into);

// The file's form: indented by two spaces, members in field order; the optional members
// left out when absent and "fidelity" when empty, "notify" always (null when absent).
std::string encodeConfig(const Config& record);
// The same members as canonical JSON, compact.
std::string configToJson(const Config& record);

}  // namespace zemtra
