#include "zemtraproxy/compression/pruning.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zemtraproxy/base/byte_words.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {
namespace {

constexpr std::string_view kDuplicateText = kDuplicateOutputText;
constexpr std::string_view kErroredSuffix = " \u2026[Zemtra: errored tool output truncated]";
constexpr std::string_view kLongHeadPrefix = "[Zemtra: tool output pruned, was ";
constexpr std::string_view kLongHeadSuffix = " chars]\n";
constexpr std::string_view kLongGap = "\n\u2026\n";
// An errored output keeps this many bytes; one no longer than this is left to the long rule.
constexpr std::size_t kErroredKeep = 200;

// Lower-case, in the order they are tried.
constexpr std::array<std::string_view, 6> kErrorMarkers = {
    "\"error\"", "error:", "exit code", "exited with", "traceback", "exception:"};
// The markers that report a status: they count only when that status is not zero, since
// agents print the status of every command, successful ones included.
constexpr std::size_t kFirstStatusMarker = 2;
constexpr std::size_t kLastStatusMarker = 3;

// Transparent hashing lets lookups take ids and keys as views, without a string per probe.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

std::string_view textOrEmpty(const json::Value* value) noexcept {
    return value != nullptr && value->isString() ? std::string_view(value->asString())
                                                 : std::string_view();
}

const json::Value* memberOf(const json::Value* object, std::string_view name) noexcept {
    return object != nullptr ? object->find(name) : nullptr;
}

// Which tool call answers last for each function name and arguments.
class CallTables {
public:
    void add(std::string_view id, std::string_view name, std::string_view arguments) {
        key_.assign(name);
        key_.push_back('\0');
        key_.append(arguments);
        auto last = lastIdByKey_.find(std::string_view(key_));
        if (last == lastIdByKey_.end())
            last = lastIdByKey_.emplace(key_, std::string(id)).first;
        else
            last->second.assign(id);
        // Pointing at the entry of lastIdByKey_ spares a second copy of the key (arguments can
        // be large); entries are never erased, so the pointer stays valid.
        if (auto byId = keyById_.find(id); byId != keyById_.end())
            byId->second = &*last;
        else
            keyById_.emplace(std::string(id), &*last);
    }

    // The call id names a call whose function and arguments were used again by a later call.
    bool isDuplicate(std::string_view callId) const {
        const auto byId = keyById_.find(callId);
        return byId != keyById_.end() && byId->second->second != callId;
    }

    // The text a repeated call's output takes under KeepEarliestIdentical, or an empty view when
    // it keeps its content: an output identical to the last call's is kept in its earliest
    // copy and pointed to from the later ones; one that differs from it is stale and goes.
    // Decided before any edit, while every output is as sent.
    void keepEarliestIdentical(const json::Array& messages) {
        TextMap<std::string_view> outputs;  // call id to output, the first answer to each
        for (const json::Value& message : messages) {
            const json::Value* content = message.find("content");
            if (textOrEmpty(message.find("role")) == "tool" && content != nullptr && content->isString())
                outputs.emplace(std::string(textOrEmpty(message.find("tool_call_id"))), content->asString());
        }
        std::unordered_map<const LastIdByKey::value_type*, bool> kept;  // the key's earliest copy is seen
        for (const json::Value& message : messages) {
            if (textOrEmpty(message.find("role")) != "tool") continue;
            const std::string_view id = textOrEmpty(message.find("tool_call_id"));
            const auto byId = keyById_.find(id);
            if (byId == keyById_.end() || verdicts_.count(id) > 0) continue;
            const auto& [key, lastId] = *byId->second;
            const auto last = outputs.find(std::string_view(lastId));
            const auto mine = outputs.find(id);
            std::string_view verdict;
            if (last == outputs.end() || mine == outputs.end() || mine->second != last->second) {
                if (lastId != id) verdict = kDuplicateText;
            } else if (kept[byId->second]) {
                verdict = kLaterDuplicateOutputText;
            } else {
                kept[byId->second] = true;
            }
            verdicts_.emplace(std::string(id), verdict);
        }
        byVerdict_ = true;
    }

    // The text that replaces the output of this call, or an empty view.
    std::string_view duplicateText(std::string_view callId) const {
        if (!byVerdict_) return isDuplicate(callId) ? kDuplicateText : std::string_view();
        const auto verdict = verdicts_.find(callId);
        return verdict != verdicts_.end() ? verdict->second : std::string_view();
    }

private:
    using LastIdByKey = TextMap<std::string>;
    LastIdByKey lastIdByKey_;
    TextMap<const LastIdByKey::value_type*> keyById_;
    std::string key_;  // scratch for building keys
    TextMap<std::string_view> verdicts_;
    bool byVerdict_ = false;
};

void registerToolCalls(const json::Array& messages, CallTables& tables) {
    for (const json::Value& message : messages) {
        const json::Value* calls = message.find("tool_calls");
        if (calls == nullptr || !calls->isArray()) continue;
        for (const json::Value& entry : calls->asArray()) {
            // find yields null on a non-object, so such entries register as empty calls.
            const json::Value* function = entry.find("function");
            tables.add(textOrEmpty(entry.find("id")), textOrEmpty(memberOf(function, "name")),
                       textOrEmpty(memberOf(function, "arguments")));
        }
    }
}

// Outputs run to megabytes, so the lowering and the search take eight bytes at a time.
using words::flagBytes;
using words::kHigh;
using words::kOnes;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;

// Lower-cases text for the error-marker search only. The markers are ASCII and no byte of a
// multi-byte UTF-8 sequence is ASCII, so a character matters only if its simple lower case is
// ASCII: A-Z, U+0130 (to 'i') and U+212A KELVIN SIGN (to 'k'). Every other character keeps
// its bytes (its lower case is not ASCII either), and invalid bytes pass through; the search
// result is the same as with the full simple lower-case mapping.
void lowerForMarkers(std::string_view text, std::string& out) {
    out.resize(text.size());  // the lowered text is never longer
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char* const first = out.data();
    char* o = first;
    std::size_t i = 0;
    while (i < n) {
        // A word without the lead bytes of U+0130 (C4) and U+212A (E2) only needs A-Z mapped.
        if (n - i >= 8) {
            std::uint64_t w = words::load(in + i);
            if ((flagBytes(w, 0xC4) | flagBytes(w, 0xE2)) == 0) {
                const std::uint64_t h = w & kLow7;  // no carry out of a byte below
                const std::uint64_t upper =
                    (h + kOnes * (0x80 - 'A')) & ~(h + kOnes * (0x7F - 'Z')) & ~w & kHigh;
                w |= upper >> 2;  // bit 7 to bit 5: 'A' + 0x20 == 'a'
                std::memcpy(o, &w, 8);
                o += 8;
                i += 8;
                continue;
            }
        }
        const unsigned char c = in[i];
        if (c >= 'A' && c <= 'Z') {
            *o++ = static_cast<char>(c + ('a' - 'A'));
            i += 1;
        } else if (c == 0xC4 && i + 1 < n && in[i + 1] == 0xB0) {
            *o++ = 'i';
            i += 2;
        } else if (c == 0xE2 && i + 2 < n && in[i + 1] == 0x84 && in[i + 2] == 0xAA) {
            *o++ = 'k';
            i += 3;
        } else {
            *o++ = static_cast<char>(c);
            i += 1;
        }
    }
    out.resize(static_cast<std::size_t>(o - first));
}

// A byte or pair inside each marker ('x', 'b' or "rr") that is rarer in ordinary output than
// the markers' first letters, so the search stops at fewer places to compare.
struct Anchor {
    std::string_view text;
    std::size_t offset;  // in the marker
};
constexpr std::array<Anchor, kErrorMarkers.size()> kAnchors = {
    {{"rr", 2}, {"rr", 1}, {"x", 1}, {"x", 1}, {"b", 5}, {"x", 1}}};

constexpr bool anchorsFit() {
    for (std::size_t k = 0; k < kErrorMarkers.size(); ++k) {
        const Anchor anchor = kAnchors[k];
        const bool known = anchor.text == "rr" || anchor.text == "x" || anchor.text == "b";
        if (!known || kErrorMarkers[k].substr(anchor.offset, anchor.text.size()) != anchor.text)
            return false;
    }
    return true;
}
static_assert(anchorsFit());

// A marker's first eight bytes (fewer for a shorter one) as a little-endian word and mask,
// so a candidate that does not match costs one load and compare.
struct MarkerHead {
    std::uint64_t bytes = 0;
    std::uint64_t mask = 0;
};

constexpr std::array<MarkerHead, kErrorMarkers.size()> makeMarkerHeads() {
    std::array<MarkerHead, kErrorMarkers.size()> heads{};
    for (std::size_t k = 0; k < kErrorMarkers.size(); ++k)
        for (std::size_t b = 0; b < 8 && b < kErrorMarkers[k].size(); ++b) {
            heads[k].bytes |= std::uint64_t{static_cast<unsigned char>(kErrorMarkers[k][b])}
                              << (8 * b);
            heads[k].mask |= std::uint64_t{0xFF} << (8 * b);
        }
    return heads;
}
constexpr auto kMarkerHeads = makeMarkerHeads();

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// After "exit code" or "exited with": blanks, an optional "code", blanks, an optional ':' or
// '=', blanks, then a lone 0 ("exit code: 0", "exited with code 0", "exited with 0 errors").
bool reportsZeroStatus(std::string_view lowered, std::size_t at) noexcept {
    auto skipBlanks = [&] {
        while (at < lowered.size() && isBlank(lowered[at])) ++at;
    };
    skipBlanks();
    if (lowered.substr(at, 4) == "code") {
        at += 4;
        skipBlanks();
    }
    if (at < lowered.size() && (lowered[at] == ':' || lowered[at] == '=')) {
        ++at;
        skipBlanks();
    }
    if (at >= lowered.size() || lowered[at] != '0') return false;
    ++at;
    return at == lowered.size() || lowered[at] < '0' || lowered[at] > '9';
}

// Any marker whose anchor would sit at position at.
bool markerAround(std::string_view lowered, std::size_t at) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
    for (std::size_t k = 0; k < kErrorMarkers.size(); ++k) {
        const std::string_view marker = kErrorMarkers[k];
        const std::size_t offset = kAnchors[k].offset;
        if (at < offset || lowered.size() - (at - offset) < marker.size()) continue;
        const std::size_t start = at - offset;
        if constexpr (std::endian::native == std::endian::little) {
            if (lowered.size() - start >= 8 &&
                (words::load(p + start) & kMarkerHeads[k].mask) != kMarkerHeads[k].bytes)
                continue;
        }
        if (std::memcmp(p + start, marker.data(), marker.size()) != 0) continue;
        const bool statusMarker = k >= kFirstStatusMarker && k <= kLastStatusMarker;
        if (!statusMarker || !reportsZeroStatus(lowered, start + marker.size())) return true;
    }
    return false;
}

// One pass for all six markers.
bool containsErrorMarker(std::string_view lowered) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
    const std::size_t n = lowered.size();
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; n - i >= 9; i += 8) {
            const std::uint64_t w = words::load(p + i);
            const std::uint64_t next = words::load(p + i + 1);
            std::uint64_t anchors = flagBytes(w, 'x') | flagBytes(w, 'b') |
                                    (flagBytes(w, 'r') & flagBytes(next, 'r'));
            for (; anchors != 0; anchors &= anchors - 1) {
                const auto byte = static_cast<std::size_t>(std::countr_zero(anchors)) / 8;
                if (markerAround(lowered, i + byte)) return true;
            }
        }
    }
    for (; i < n; ++i)
        if (markerAround(lowered, i)) return true;
    return false;
}

std::string longText(std::string_view content, std::int64_t keep) {
    const std::size_t size = content.size();
    const std::size_t kept = keep <= 0 ? 0 : std::min(size, static_cast<std::size_t>(keep));
    const std::string length = std::to_string(size);
    std::string text;
    text.reserve(kLongHeadPrefix.size() + length.size() + kLongHeadSuffix.size() + kLongGap.size() +
                 2 * kept);
    text.append(kLongHeadPrefix).append(length).append(kLongHeadSuffix);
    text.append(content.substr(0, kept)).append(kLongGap).append(content.substr(size - kept));
    return text;
}

// The three tool-output rules, tried in order; at most one changes the message.
void pruneToolOutput(json::Object& message, const CallTables& tables, const TuningValues& tuning,
                     std::string& lowered, PruneCounts& counts) {
    json::Value* content = message.find("content");
    if (const std::string_view duplicate = tables.duplicateText(textOrEmpty(message.find("tool_call_id")));
        !duplicate.empty()) {
        json::Value text{std::string(duplicate)};
        if (content != nullptr)
            *content = std::move(text);
        else
            message.set("content", std::move(text));
        ++counts.dedup;
        return;
    }
    if (content == nullptr || !content->isString()) return;  // empty text: no rule below applies
    std::string& output = content->asString();

    if (output.size() > kErroredKeep) {
        lowerForMarkers(output, lowered);
        if (containsErrorMarker(lowered)) {
            output.resize(kErroredKeep);
            output.append(kErroredSuffix);
            ++counts.err;
            return;
        }
    }
    if (static_cast<std::int64_t>(output.size()) > tuning.pruneAbove) {
        output = longText(output, tuning.pruneKeep);
        ++counts.prune;
    }
}

void stripReasoning(json::Object& message, PruneCounts& counts) {
    counts.cot += message.erase("reasoning_content") ? 1 : 0;
    counts.cot += message.erase("reasoning") ? 1 : 0;
}

}  // namespace

PruneCounts transformMessages(json::Array& messages, const TuningValues& tuning, std::vector<MessageEdit>* edited,
                              DuplicateRule rule) {
    PruneCounts counts;
    const auto n = static_cast<std::int64_t>(messages.size());
    if (n - 1 <= tuning.keepLast) return counts;
    const auto editable = static_cast<std::int64_t>(protectedTailStart(messages, tuning.keepLast));

    CallTables tables;
    registerToolCalls(messages, tables);
    if (rule == DuplicateRule::KeepEarliestIdentical) tables.keepEarliestIdentical(messages);

    std::string lowered;  // reused across outputs
    for (std::int64_t i = 0; i < editable; ++i) {
        json::Value& value = messages[static_cast<std::size_t>(i)];
        if (!value.isObject()) continue;
        json::Object& message = value.asObject();
        const std::string_view role = textOrEmpty(message.find("role"));
        PruneCounts here;
        if (role == "tool")
            pruneToolOutput(message, tables, tuning, lowered, here);
        else if (role == "assistant" && tuning.stripReasoning)
            stripReasoning(message, here);
        if (!here.any()) continue;
        counts += here;
        if (edited) edited->push_back({static_cast<std::size_t>(i), here});
    }
    return counts;
}

std::size_t protectedTailStart(std::span<const json::Value> messages, std::int64_t keepLast) {
    const auto n = static_cast<std::int64_t>(messages.size());
    std::int64_t start = keepLast < 0 ? n : std::max<std::int64_t>(n - 1 - keepLast, 0);
    // However many outputs a round of parallel calls brought, the model has seen none of them.
    for (std::int64_t i = n; i-- > 0;) {
        if (textOrEmpty(messages[static_cast<std::size_t>(i)].find("role")) == "assistant") {
            start = std::min(start, i + 1);
            break;
        }
    }
    return static_cast<std::size_t>(start);
}

PruneCounts transformMessages(json::Array& messages, const TuningValues& tuning,
                              std::vector<std::size_t>* editedIndices) {
    std::vector<MessageEdit> edits;
    const PruneCounts counts = transformMessages(messages, tuning, &edits);
    for (const MessageEdit& edit : edits) editedIndices->push_back(edit.index);
    return counts;
}

}  // namespace zemtra
