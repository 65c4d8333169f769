/*
 * Turns the settings record into JSON and back by walking kSettingRows, so neither direction lists
 * the settings itself. Each row carries a pointer to a member, and std::visit picks the lambda for
 * that member's type; a new type in SettingField will not compile until both visits handle it.
 * Text goes through json::parse and then decodeConfigValue, while encodeConfig and configToJson
 * share one writer and differ only in layout.
 */
#include "zemtraproxy/settings/config_json.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "zemtraproxy/json/record_decoder.hpp"
#include "zemtraproxy/json/record_writer.hpp"
#include "zemtraproxy/settings/setting_table.hpp"

namespace zemtra {

namespace {

// Joins several lambdas into one visitor. The using line puts their call operators in one overload
// set; without it a call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 deduces no aggregate's arguments by itself

void write(const Config& record, json::RecordWriter& w) {
    w.beginObject();
    for (const SettingRow& row : kSettingRows) {
        // Only texts and switches consult this: numbers and the upstream map are written whatever
        // the row says, and optional numbers go by presence alone.
        const bool always = row.written == Written::Always;
        std::visit(Overloaded{
                       [&](std::string Config::*field) {
                           if (!always && (record.*field).empty()) return;
                           w.key(row.json);
                           w.string(record.*field);
                       },
                       [&](std::int64_t Config::*field) {
                           w.key(row.json);
                           w.integer(record.*field);
                       },
                       [&](std::optional<UpstreamMap> Config::*field) {
                           w.key(row.json);
                           w.textMap((record.*field).value_or(UpstreamMap{}));  // std::map: byte order
                       },
                       [&](std::optional<bool> Config::*field) {
                           const std::optional<bool>& value = record.*field;
                           // An absent "notify" passes this test, its row being Always, and goes
                           // out as null; an absent "stripReasoning" is left out.
                           if (!always && !value) return;
                           w.key(row.json);
                           if (value) {
                               w.boolean(*value);
                           } else {
                               w.null();
                           }
                       },
                       [&](std::optional<std::int64_t> Config::*field) {
                           // Tests presence, not value: a stored 0 is written, and so is a number
                           // outside the row's range, which only count() replaces with the
                           // fallback.
                           if (!(record.*field)) return;
                           w.key(row.json);
                           w.integer(*(record.*field));
                       },
                       [&](bool Config::*field) {
                           if (!always && !(record.*field)) return;
                           w.key(row.json);
                           w.boolean(record.*field);
                       },
                   },
                   row.field);
    }
    w.endObject();
}

}  // namespace

Error decodeConfigValue(const json::Value& root, Config& into) {
    json::RecordDecoder decode(root);
    for (const SettingRow& row : kSettingRows) {
        std::visit(Overloaded{
                       [&](std::string Config::*field) { decode.text(row.json, into.*field); },
                       [&](std::int64_t Config::*field) { decode.integer(row.json, into.*field); },
                       [&](std::optional<UpstreamMap> Config::*field) {
                           // Entries add to those already held.
                           if (!(into.*field)) (into.*field).emplace();
                           decode.textMap(row.json, *(into.*field));
                       },
                       [&](std::optional<bool> Config::*field) { decode.boolean(row.json, into.*field); },
                       [&](std::optional<std::int64_t> Config::*field) { decode.integer(row.json, into.*field); },
                       [&](bool Config::*field) {
                           // Read through an optional so that a missing key keeps what the record
                           // holds: a text without "stablePrefix" does not switch off one that is
                           // already on.
                           std::optional<bool> value;
                           decode.boolean(row.json, value);
                           if (value) into.*field = *value;
                       },
                   },
                   row.field);
    }
    return decode.error();
}

Error decodeConfig(std::string_view text, Config& into) {
    json::Value root;
    // A syntax error returns before the record is touched, so loadFrom keeps its defaults.
    if (Error error = json::parse(text, root)) return error;
    return decodeConfigValue(root, into);
}

std::string encodeConfig(const Config& record) {
    json::RecordWriter w(2);
    write(record, w);
    return w.take();
}

std::string configToJson(const Config& record) {
    json::RecordWriter w;
    write(record, w);
    return w.take();
}

}  // namespace zemtra
