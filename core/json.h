#pragma once

#include "core/text.h"

#include <QByteArray>
#include <QString>
#include <simdjson.h>
#include <utility>
#include <vector>

// An ordered JSON value for the writers. Qt's QJsonObject sorts its keys, and every text
// form the system writes (session file, chat body, settings) has a fixed member order.
class Json
{
public:
    enum class Type { Null, Bool, Integer, Double, String, Array, Object };
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<QString, Json>>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool value) : _type(Type::Bool), _bool(value) {}
    Json(int value) : _type(Type::Integer), _int(value) {}
    Json(qint64 value) : _type(Type::Integer), _int(value) {}
    Json(double value) : _type(Type::Double), _double(value) {}
    Json(const QString &value) : _type(Type::String), _string(value) {}
    Json(const char *value) : _type(Type::String), _string(from_utf8(value)) {}
    Json(Array value) : _type(Type::Array), _array(std::move(value)) {}
    Json(Object value) : _type(Type::Object), _object(std::move(value)) {}

    Type type() const { return _type; }
    bool as_bool() const { return _bool; }
    qint64 as_integer() const { return _int; }
    double as_double() const { return _double; }
    const QString &as_string() const { return _string; }
    const Array &as_array() const { return _array; }
    const Object &as_object() const { return _object; }

    // Converts a parsed document into this form (for round-trip checks and small documents).
    static Json from_element(simdjson::dom::element element);

    bool operator==(const Json &other) const;

private:
    Type _type = Type::Null;
    bool _bool = false;
    qint64 _int = 0;
    double _double = 0.0;
    QString _string;
    Array _array;
    Object _object;
};

// The session file form: two-space indent, one member or element per line, "[]" and "{}" for
// empty containers, non-ASCII as is, control characters escaped, no final line feed.
QByteArray write_pretty(const Json &value);

// The settings file form: like write_pretty, but every character outside U+0020..U+007E other
// than '"' and '\' is written as a lower-case \uXXXX escape, so the text is pure ASCII.
QByteArray write_pretty_ascii(const Json &value);

// The chat body form: one line, ", " and ": " separators, pure ASCII (short escapes for
// \n \r \t \b \f, lower-case \uXXXX for everything else outside printable ASCII).
QByteArray write_compact_ascii(const Json &value);

// Parses bytes as one JSON document with the given parser, validating UTF-8.
// Throws FormatError with simdjson's description of the fault. The element lives as long
// as the parser's next parse.
simdjson::dom::element parse_json(simdjson::dom::parser &parser, const QByteArray &bytes);

// The same for size bytes at data that are followed by simdjson::SIMDJSON_PADDING readable
// bytes: parsed in place, without the copy that parse_json makes.
simdjson::dom::element parse_padded_json(simdjson::dom::parser &parser, const char *data, size_t size);

// Null, false, zero, "", [] and {} are blank (an absent member is too, at the caller).
bool json_is_blank(simdjson::dom::element element);

// The text of a JSON string element (the element must be a string).
inline QString json_string(simdjson::dom::element element)
{
    return from_utf8(element.get_string().value_unsafe());
}

// The array or object of an element of that type, by value: a range-for directly over
// get_array().value_unsafe() would iterate a reference into a destroyed temporary.
inline simdjson::dom::array json_array(simdjson::dom::element element)
{
    return element.get_array().value_unsafe();
}

inline simdjson::dom::object json_object(simdjson::dom::element element)
{
    return element.get_object().value_unsafe();
}
