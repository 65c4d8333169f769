#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zemtra::json {

// Writes a record member by member, in the order the caller gives (records are written in
// field order, not sorted), with strings escaped as in the canonical form. Compact by
// default; with an indent, one member per line, each level indented that much further.
class RecordWriter {
public:
    explicit RecordWriter(int indent = 0) : indent_(indent) {}

    void beginObject();
    void endObject();
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t n);
    // The shortest text that reads back as the same double; 0 for what JSON cannot hold.
    void real(double x);
    void boolean(bool b);
    void null();
    // An object of texts, members in the map's order.
    void textMap(const std::map<std::string, std::string>& map);

    std::string take() { return std::move(out_); }

private:
    void valueWritten() { first_ = false; }
    void newline();

    std::string out_;
    int indent_;
    int depth_ = 0;
    bool first_ = true;
};

}  // namespace zemtra::json
