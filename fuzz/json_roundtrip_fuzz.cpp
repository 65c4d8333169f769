// Canonical JSON must come back byte for byte when read and written again, and sizing must
// agree with writing: request bodies are re-encoded, hashed and estimated through these.
//
// Invalid UTF-8 is written as the escape \ufffd, which reads back as the character U+FFFD
// and is then written as its three bytes. So text with invalid UTF-8 settles after two
// writings, well-formed text after one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "utf8.hpp"
#include "zemtraproxy/json/json.hpp"

using namespace zemtra;

namespace {

bool allTextValid(const json::Value& root) {
    std::vector<const json::Value*> pending{&root};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->isString() && !fuzz::isValidUtf8(v->asString())) return false;
        if (v->isArray()) {
            for (const json::Value& element : v->asArray()) pending.push_back(&element);
        } else if (v->isObject()) {
            for (const auto& [name, member] : v->asObject()) {
                if (!fuzz::isValidUtf8(name)) return false;
                pending.push_back(&member);
            }
        }
    }
    return true;
}

// Reads canonical output back and writes it again.
std::string rewrite(const std::string& written) {
    json::Value again;
    if (json::parse(written, again)) fuzz::fail("canonical output does not parse");
    std::string out = json::toCanonical(again);
    fuzz::check(json::canonicalSize(again) == out.size(), "canonicalSize differs from the written size");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value first;
    if (json::parse(text, first)) return 0;

    const std::string written = json::toCanonical(first);
    fuzz::check(json::canonicalSize(first) == written.size(), "canonicalSize differs from the written size");

    // The summary stage keeps messages by copy and compares trees; deep ones included.
    const json::Value copy = first;
    fuzz::check(copy == first, "a copy compares unequal to its original");

    const std::string second = rewrite(written);
    if (allTextValid(first)) {
        fuzz::check(second == written, "writing the re-read canonical output changes it");
    } else {
        fuzz::check(rewrite(second) == second, "canonical output does not settle after two writings");
    }
    return 0;
}
