#include "zemtraproxy/json/record_writer.hpp"

#include <charconv>
#include <cmath>

#include "zemtraproxy/json/json.hpp"

namespace zemtra::json {

void RecordWriter::beginObject() {
    out_ += '{';
    first_ = true;
    ++depth_;
}

void RecordWriter::endObject() {
    --depth_;
    if (!first_) newline();
    out_ += '}';
    valueWritten();
}

void RecordWriter::key(std::string_view name) {
    if (!first_) out_ += ',';
    newline();
    writeString(name, out_);
    out_ += indent_ > 0 ? ": " : ":";
}

void RecordWriter::string(std::string_view text) {
    writeString(text, out_);
    valueWritten();
}

void RecordWriter::integer(std::int64_t n) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    valueWritten();
}

void RecordWriter::real(double x) {
    if (std::isfinite(x)) {
        char buf[32];  // the shortest form of a double needs at most 24
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
    } else {
        out_ += '0';
    }
    valueWritten();
}

void RecordWriter::boolean(bool b) {
    out_ += b ? "true" : "false";
    valueWritten();
}

void RecordWriter::null() {
    out_ += "null";
    valueWritten();
}

void RecordWriter::textMap(const std::map<std::string, std::string>& map) {
    beginObject();
    for (const auto& [name, text] : map) {
        key(name);
        string(text);
    }
    endObject();
}

void RecordWriter::newline() {
    if (indent_ <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_ * indent_), ' ');
}

}  // namespace zemtra::json
