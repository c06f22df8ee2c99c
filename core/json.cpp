/*
 * Turns JSON bytes into simdjson elements, copies those elements into Json trees, and writes trees
 * back as text. The parse functions throw FormatError on bad input and return an element that
 * lives inside the caller's parser, so it must be used or copied with from_element before that
 * parser parses again or is destroyed. Three writers share the scalar code and differ in layout
 * and in how they escape strings.
 */
#include "core/json.h"

#include "core/errors.h"

#include <charconv>

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(QByteArray &out, char16_t unit)
{
    const char escape[6] = {
        '\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    // The array has no terminating zero, so the length must be passed.
    out.append(escape, 6);
}

// Null means that the character has no two-character escape; callers then fall back to
// append_u_escape.
const char *short_escape(char16_t unit)
{
    switch (unit) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

// UTF-8 as is; only '"', '\' and characters below U+0020 are escaped. UTF-8 continuation and
// lead bytes are all >= 0x80, so escaping byte by byte is exact.
void write_string_utf8(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    const char *data = utf8.constData();
    const qsizetype size = utf8.size();
    // Start of the bytes not yet copied. Plain stretches are appended in one piece: for a"b the
    // quote at index 1 first flushes a, then its escape is written and run becomes 2, and b is
    // left for the append after the loop.
    qsizetype run = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(data + run, i - run);
        if (const char *escape = short_escape(byte))
            out += escape;
        else
            append_u_escape(out, byte);
        run = i + 1;
    }
    out.append(data + run, size - run);
    out += '"';
}

// Pure ASCII: printable ASCII as is, everything else escaped per UTF-16 unit (so a character
// beyond U+FFFF becomes its surrogate pair).
void write_string_ascii(QByteArray &out, const QString &text, bool short_controls)
{
    out += '"';
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit == '"')
            out += "\\\"";
        else if (unit == '\\')
            out += "\\\\";
        else if (unit >= 0x20 && unit <= 0x7E)
            out += char(unit);
        else if (const char *escape = short_controls ? short_escape(unit) : nullptr)
            out += escape;
        else
            append_u_escape(out, unit);
    }
    out += '"';
}

enum class Form { Pretty, PrettyAscii, CompactAscii };

// Writes leaf values and, for the pretty forms, object keys. Arrays and objects fall through to
// the default case and write nothing, so callers must handle them first.
void write_scalar(QByteArray &out, const Json &value, Form form)
{
    switch (value.type()) {
    case Json::Type::Null:
        out += "null";
        break;
    case Json::Type::Bool:
        out += value.as_bool() ? "true" : "false";
        break;
    case Json::Type::Integer:
        out += QByteArray::number(value.as_integer());
        break;
    case Json::Type::Double: {
        char buffer[32];
        // The shortest digits that read back as the same double: 0.1 stays 0.1, and 1.0 comes out
        // as 1. This needs at most 24 characters, so the buffer cannot run out and the error code
        // is not checked.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value.as_double());
        out.append(buffer, result.ptr - buffer);
        break;
    }
    case Json::Type::String:
        if (form == Form::Pretty)
            write_string_utf8(out, value.as_string());
        else
            write_string_ascii(out, value.as_string(), form == Form::CompactAscii);
        break;
    default:
        break;
    }
}

void write_indent(QByteArray &out, int level)
{
    out.append(qsizetype(level) * 2, ' ');
}

// The level is the depth of the value's own closing bracket. The opening bracket is not indented,
// because the caller has already written the indent or the key before it. Nothing follows the last
// bracket, so the whole text has no final line feed.
void write_pretty_value(QByteArray &out, const Json &value, int level, Form form)
{
    if (value.type() == Json::Type::Array) {
        const auto &items = value.as_array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < items.size(); ++i) {
            write_indent(out, level + 1);
            write_pretty_value(out, items[i], level + 1, form);
            out += i + 1 < items.size() ? ",\n" : "\n";
        }
        write_indent(out, level);
        out += ']';
    } else if (value.type() == Json::Type::Object) {
        const auto &members = value.as_object();
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (size_t i = 0; i < members.size(); ++i) {
            write_indent(out, level + 1);
            // Wrapping the key in a Json sends it through the same choice of escaping as string
            // values.
            write_scalar(out, Json(members[i].first), form);
            out += ": ";
            write_pretty_value(out, members[i].second, level + 1, form);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        write_indent(out, level);
        out += '}';
    } else {
        write_scalar(out, value, form);
    }
}

// Everything on one line, with a space after each comma and colon. Empty containers need no
// special case: the loop does not run and the brackets meet.
void write_compact_value(QByteArray &out, const Json &value)
{
    if (value.type() == Json::Type::Array) {
        out += '[';
        const auto &items = value.as_array();
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += ", ";
            write_compact_value(out, items[i]);
        }
        out += ']';
    } else if (value.type() == Json::Type::Object) {
        out += '{';
        const auto &members = value.as_object();
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ", ";
            // True matches what write_scalar passes for CompactAscii, so keys and values are
            // escaped alike.
            write_string_ascii(out, members[i].first, true);
            out += ": ";
            write_compact_value(out, members[i].second);
        }
        out += '}';
    } else {
        write_scalar(out, value, Form::CompactAscii);
    }
}

} // namespace

// Makes a deep copy by recursion, so the result does not depend on the parser. The switch has
// already established the type, which is why the getters can skip their error check.
Json Json::from_element(simdjson::dom::element element)
{
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::NULL_VALUE:
        return Json();
    case element_type::BOOL:
        return Json(element.get_bool().value_unsafe());
    case element_type::INT64:
        return Json(qint64(element.get_int64().value_unsafe()));
    case element_type::UINT64:
        // simdjson reports this type only for integers above the signed 64-bit range. As a double
        // they keep about 16 digits: 18446744073709551615 becomes 18446744073709551616.
        return Json(double(element.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
        return Json(element.get_double().value_unsafe());
    case element_type::STRING:
        return Json(json_string(element));
    case element_type::ARRAY: {
        Array items;
        for (auto item : json_array(element))
            items.push_back(from_element(item));
        return Json(std::move(items));
    }
    case element_type::OBJECT: {
        // Members are appended in document order without looking for an existing key, so a
        // repeated key stays in the list twice.
        Object members;
        for (auto field : json_object(element))
            members.emplace_back(from_utf8(field.key), from_element(field.value));
        return Json(std::move(members));
    }
    }
    return Json();
}

bool Json::operator==(const Json &other) const
{
    // No conversion between number types: the integer 1 and the double 1.0 are unequal.
    if (_type != other._type) return false;
    switch (_type) {
    case Type::Null:
        return true;
    case Type::Bool:
        return _bool == other._bool;
    case Type::Integer:
        return _int == other._int;
    case Type::Double:
        return _double == other._double;
    case Type::String:
        return _string == other._string;
    case Type::Array:
        return _array == other._array;
    case Type::Object:
        return _object == other._object;
    }
    return false;
}

QByteArray write_pretty(const Json &value)
{
    QByteArray out;
    write_pretty_value(out, value, 0, Form::Pretty);
    return out;
}

QByteArray write_pretty_ascii(const Json &value)
{
    QByteArray out;
    write_pretty_value(out, value, 0, Form::PrettyAscii);
    return out;
}

QByteArray write_compact_ascii(const Json &value)
{
    QByteArray out;
    write_compact_value(out, value);
    return out;
}

namespace {

// Invalid UTF-8 gets its own message; other failures carry simdjson's description. Both checks
// must come before value_unsafe, which does not look at the error.
simdjson::dom::element parsed_or_error(simdjson::simdjson_result<simdjson::dom::element> result)
{
    if (result.error() == simdjson::UTF8_ERROR)
        throw FormatError(QStringLiteral("the text is not valid UTF-8"));
    if (result.error())
        throw FormatError(QStringLiteral("the text is not valid JSON (%1)")
                              .arg(QString::fromUtf8(simdjson::error_message(result.error()))));
    return result.value_unsafe();
}

} // namespace

simdjson::dom::element parse_json(simdjson::dom::parser &parser, const QByteArray &bytes)
{
    // True makes simdjson copy the bytes into a buffer with the padding it needs, since a
    // QByteArray does not promise any. The bytes need not outlive the call.
    return parsed_or_error(parser.parse(bytes.constData(), size_t(bytes.size()), true));
}

// Avoids that copy. The caller must provide at least SIMDJSON_PADDING readable bytes after the
// data, because the parser reads beyond the end; size does not count them.
simdjson::dom::element parse_padded_json(simdjson::dom::parser &parser, const char *data, size_t size)
{
    return parsed_or_error(parser.parse(data, size, false));
}

// Blank means null, false, a zero of any number type, or an empty string, array or object.
// Contents are not examined, so a string of spaces and [0] are not blank.
bool json_is_blank(simdjson::dom::element element)
{
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::NULL_VALUE:
        return true;
    case element_type::BOOL:
        return !element.get_bool().value_unsafe();
    case element_type::INT64:
        return element.get_int64().value_unsafe() == 0;
    case element_type::UINT64:
        return element.get_uint64().value_unsafe() == 0;
    case element_type::DOUBLE:
        return element.get_double().value_unsafe() == 0.0;
    case element_type::STRING:
        return element.get_string().value_unsafe().empty();
    case element_type::ARRAY:
        return json_array(element).size() == 0;
    case element_type::OBJECT:
        return json_object(element).size() == 0;
    }
    return false;
}
