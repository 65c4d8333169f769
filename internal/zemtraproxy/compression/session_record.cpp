#include "zemtraproxy/compression/session_record.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include "zemtraproxy/compression/stable_prefix.hpp"
#include "zemtraproxy/json/json.hpp"

namespace zemtra {

namespace {

// Bumped whenever what the record holds changes, so a copy of another build starts afresh
// rather than misreading it.
constexpr std::int64_t kRecordForm = 1;

using Digest = std::array<unsigned char, 32>;

void writeName(std::string_view name, std::string& out) {
    json::writeString(name, out);
    out += ':';
}

void writeNumber(std::int64_t n, std::string& out) { out += std::to_string(n); }

void writeDigests(std::span<const Digest> digests, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const Digest& digest : digests) {
        for (const unsigned char byte : digest) {
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    out += '"';
}

void writeCounts(const PruneCounts& counts, std::string& out) {
    out += '[';
    writeNumber(counts.dedup, out);
    out += ',';
    writeNumber(counts.err, out);
    out += ',';
    writeNumber(counts.prune, out);
    out += ',';
    writeNumber(counts.cot, out);
    out += ']';
}

template <typename T, typename Each>
void writeList(const std::vector<T>& items, std::string& out, Each each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        each(items[i]);
    }
    out += ']';
}

void writeStretch(const StableStretch& stretch, std::string& out) {
    out += '{';
    writeName("bodyAt", out);
    writeNumber(static_cast<std::int64_t>(stretch.bodyAt), out);
    out += ',';
    writeName("bodyClient", out);
    writeNumber(static_cast<std::int64_t>(stretch.bodyClient), out);
    out += ',';
    writeName("bodyEdits", out);
    writeList(stretch.bodyEdits, out, [&](const PruneCounts& counts) { writeCounts(counts, out); });
    out += ',';
    writeName("clientDigests", out);
    writeDigests(stretch.clientDigests, out);
    out += ',';
    writeName("foldedEdits", out);
    writeCounts(stretch.foldedEdits, out);
    out += ',';
    writeName("forwarded", out);
    writeList(stretch.forwarded, out, [&](const json::Value& message) { json::writeCanonical(message, out); });
    out += ',';
    writeName("forwardedSizes", out);
    writeList(stretch.forwardedSizes, out,
              [&](std::size_t size) { writeNumber(static_cast<std::int64_t>(size), out); });
    out += ',';
    writeName("frozenEnd", out);
    writeNumber(static_cast<std::int64_t>(stretch.frozenEnd), out);
    out += ',';
    writeName("personTurnsOnly", out);
    out += stretch.personTurnsOnly ? "true" : "false";
    out += ',';
    writeName("version", out);
    out += std::to_string(stretch.version);
    out += '}';
}

// Reading: every member must be there with its kind, or the record is not read.
struct Reader {
    bool ok = true;

    const json::Value* member(const json::Value& object, std::string_view name) {
        const json::Value* value = object.find(name);
        if (value == nullptr) ok = false;
        return value;
    }

    std::int64_t number(const json::Value* value) {
        std::int64_t n = 0;
        if (value == nullptr || !value->isNumber()) {
            ok = false;
            return 0;
        }
        const std::string& text = value->asNumber().text;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (error != std::errc() || end != text.data() + text.size() || n < 0) ok = false;
        return n;
    }
    std::size_t size(const json::Value* value) { return static_cast<std::size_t>(number(value)); }

    std::uint64_t count(const json::Value* value) {
        std::uint64_t n = 0;
        if (value == nullptr || !value->isNumber()) {
            ok = false;
            return 0;
        }
        const std::string& text = value->asNumber().text;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (error != std::errc() || end != text.data() + text.size()) ok = false;
        return n;
    }

    std::string text(const json::Value* value) {
        if (value == nullptr || !value->isString()) {
            ok = false;
            return {};
        }
        return value->asString();
    }

    const json::Array* list(const json::Value* value) {
        if (value == nullptr || !value->isArray()) {
            ok = false;
            return nullptr;
        }
        return &value->asArray();
    }

    std::optional<Digest> digest(std::string_view hex) {
        if (hex.size() != 64) return std::nullopt;
        Digest digest{};
        for (std::size_t i = 0; i < digest.size(); ++i) {
            unsigned value = 0;
            const auto [end, error] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
            if (error != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
            digest[i] = static_cast<unsigned char>(value);
        }
        return digest;
    }

    std::vector<Digest> digests(const json::Value* value) {
        const std::string hex = text(value);
        std::vector<Digest> out;
        if (hex.size() % 64 != 0) ok = false;
        for (std::size_t at = 0; ok && at + 64 <= hex.size(); at += 64) {
            const std::optional<Digest> one = digest(std::string_view(hex).substr(at, 64));
            if (!one) ok = false;
            else out.push_back(*one);
        }
        return out;
    }

    PruneCounts counts(const json::Value* value) {
        const json::Array* items = list(value);
        PruneCounts counts;
        if (items == nullptr || items->size() != 4) {
            ok = false;
            return counts;
        }
        counts.dedup = number(&(*items)[0]);
        counts.err = number(&(*items)[1]);
        counts.prune = number(&(*items)[2]);
        counts.cot = number(&(*items)[3]);
        return counts;
    }
};

std::unique_ptr<StableStretch> readStretch(json::Value& object, Reader& read) {
    auto stretch = std::make_unique<StableStretch>();
    stretch->bodyAt = read.size(read.member(object, "bodyAt"));
    stretch->bodyClient = read.size(read.member(object, "bodyClient"));
    if (const json::Array* edits = read.list(read.member(object, "bodyEdits"))) {
        for (const json::Value& counts : *edits) stretch->bodyEdits.push_back(read.counts(&counts));
    }
    stretch->clientDigests = read.digests(read.member(object, "clientDigests"));
    stretch->foldedEdits = read.counts(read.member(object, "foldedEdits"));
    if (const json::Array* sizes = read.list(read.member(object, "forwardedSizes"))) {
        for (const json::Value& size : *sizes) stretch->forwardedSizes.push_back(read.size(&size));
    }
    stretch->frozenEnd = read.size(read.member(object, "frozenEnd"));
    const json::Value* personTurnsOnly = read.member(object, "personTurnsOnly");
    if (personTurnsOnly != nullptr && personTurnsOnly->isBool()) stretch->personTurnsOnly = personTurnsOnly->asBool();
    else read.ok = false;
    stretch->version = read.count(read.member(object, "version"));
    json::Value* forwarded = object.asObject().find("forwarded");
    if (forwarded == nullptr || !forwarded->isArray()) {
        read.ok = false;
        return nullptr;
    }
    stretch->forwarded = std::move(forwarded->asArray());
    // The stage indexes the forwarded list by these: a record that breaks them is not read.
    const bool fits = stretch->forwardedSizes.size() == stretch->forwarded.size() &&
                      stretch->bodyAt <= stretch->forwarded.size() &&
                      stretch->bodyClient <= stretch->clientDigests.size() &&
                      stretch->clientDigests.size() - stretch->bodyClient ==
                          stretch->forwarded.size() - stretch->bodyAt &&
                      stretch->bodyEdits.size() <= stretch->clientDigests.size() - stretch->bodyClient;
    if (!fits) read.ok = false;
    return stretch;
}

}  // namespace

std::string encodeSessionState(const SessionState& state) {
    std::string out = "{";
    writeName("form", out);
    writeNumber(kRecordForm, out);
    out += ',';
    writeName("messageDigests", out);
    writeList(state.messageDigests, out, [&](const SessionState::Digests& digests) {
        std::vector<Digest> both{digests.whole};
        if (digests.withoutContent) both.push_back(*digests.withoutContent);
        writeDigests(both, out);
    });
    out += ',';
    writeName("prefixHash", out);
    json::writeString(state.prefixHash, out);
    out += ',';
    writeName("stretch", out);
    if (state.stretch) writeStretch(*state.stretch, out);
    else out += "null";
    out += ',';
    writeName("sumLen", out);
    writeNumber(state.sumLen, out);
    out += ',';
    writeName("sumText", out);
    json::writeString(state.sumText, out);
    out += '}';
    return out;
}

Error decodeSessionState(std::string_view bytes, SessionState& state) {
    json::Value root;
    if (Error error = json::parse(bytes, root)) return Error("shared state does not read: " + error.message());
    if (!root.isObject()) return Error("shared state is not an object");
    Reader read;
    if (read.number(read.member(root, "form")) != kRecordForm || !read.ok) {
        return Error("shared state is of another form");
    }
    SessionState loaded;
    loaded.sumLen = read.number(read.member(root, "sumLen"));
    loaded.sumText = read.text(read.member(root, "sumText"));
    loaded.prefixHash = read.text(read.member(root, "prefixHash"));
    if (const json::Array* digests = read.list(read.member(root, "messageDigests"))) {
        for (const json::Value& entry : *digests) {
            const std::vector<Digest> both = read.digests(&entry);
            if (both.empty() || both.size() > 2) {
                read.ok = false;
                break;
            }
            loaded.messageDigests.push_back({both[0], both.size() == 2 ? std::optional(both[1]) : std::nullopt});
        }
    }
    json::Value* stretch = root.asObject().find("stretch");
    if (stretch == nullptr) read.ok = false;
    else if (stretch->isObject()) loaded.stretch = readStretch(*stretch, read);
    else if (!stretch->isNull()) read.ok = false;
    if (!read.ok) return Error("shared state lacks a part or holds one out of range");
    state = std::move(loaded);
    return {};
}

}  // namespace zemtra
