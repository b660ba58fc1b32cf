/*
 * Renders a record as one JSON object: the time first, the kind under "event", then the fields in
 * stored order. append_json adds to the caller's string without clearing it or ending the line,
 * and to_json runs it on an empty one. Keys and text pass through append_json_string, which quotes
 * and escapes them.
 */
#include "timeline.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace sim {

namespace {
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // Unsigned, so that byte 0x80 counts as 128; as a negative char it would reach "%04x" as
    // ffffff80.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}
}  // namespace

std::string to_json(const TimelineRecord& r) {
    std::string out;
    append_json(out, r);
    return out;
}

void append_json(std::string& out, const TimelineRecord& r) {
    char number[400];  // any double in "%.9g" or integer
    out += "{\"t\":";
    out.append(number, put_seconds_9(number, r.at));
    out += ",\"event\":";
    append_json_string(out, r.kind);
    for (const auto& f : r.fields) {
        out += ',';
        append_json_string(out, f.key);
        out += ':';
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The exact type picks the branch, so a bool is not written as a number.
                if constexpr (std::is_same_v<V, int64_t>) {
                    out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
                } else if constexpr (std::is_same_v<V, double>) {
                    // Exactly printf's "%.9g", without its multi-precision path.
                    out.append(number,
                               std::to_chars(number, number + sizeof number, v, std::chars_format::general, 9).ptr);
                } else if constexpr (std::is_same_v<V, bool>) {
                    out += v ? "true" : "false";
                } else {
                    append_json_string(out, v);
                }
            },
            f.value);
    }
    out += '}';
}

}  // namespace sim
