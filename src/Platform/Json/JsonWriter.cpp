/*
 * Turns a JSON value into compact text by walking it depth first and appending to one string that
 * all the helpers share. write() owns that string, writeValue() chooses the form by type and calls
 * itself for nested elements, and strings and doubles have helpers of their own. A value that
 * cannot be expressed throws from wherever it is met, and the partial text is dropped with it. The
 * recursion goes as deep as the value nests, so nestsDeeperThan() has to come first where the
 * depth is not known to be small.
 */
#include "Platform/Json/JsonWriter.h"

#include "Platform/Text/Text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace vorli::platform::json {

namespace {

void writeString(const std::string& text, const WritingOptions& options, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and would
        // miss the UTF-8 branch.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A length of 0 marks an invalid sequence. A valid one is copied whole and skipped
            // whole, so the next round starts on a character boundary.
            const std::size_t length = text::utf8SequenceLength(text, i);
            if (length == 0) throw JsonWriteError("string is not valid UTF-8");
            out.append(text, i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += options.escapeSlashes ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void writeDouble(double number, std::string& out) {
    if (!std::isfinite(number)) throw JsonWriteError("number is not finite");
    char buffer[64];
    // Without a format argument to_chars gives the shortest text that reads back the same,
    // whatever the locale: 0.1 as 0.1, 3.0 as 3. It writes no terminating zero, so result.ptr
    // marks the end.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void writeValue(const Value& value, const WritingOptions& options, std::string& out) {
    switch (value.type()) {
        case Value::value_t::null: out += "null"; break;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        // Kept apart from the signed case so that values above INT64_MAX, such as
        // 18446744073709551615, are not read as negative.
        case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Value::value_t::number_float: writeDouble(value.get<double>(), out); break;
        case Value::value_t::string: writeString(value.get_ref<const std::string&>(), options, out); break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(element, options, out);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                // Keys take the same path as string values, so a key that is not valid UTF-8
                // throws as well.
                writeString(key, options, out);
                out.push_back(':');
                writeValue(element, options, out);
            }
            out.push_back('}');
            break;
        }
        case Value::value_t::binary:
        case Value::value_t::discarded: throw JsonWriteError("value has no JSON form");
    }
}

}  // namespace

std::string write(const Value& value, WritingOptions options) {
    std::string out;
    writeValue(value, options, out);
    return out;
}

}  // namespace vorli::platform::json
