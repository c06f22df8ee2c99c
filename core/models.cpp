/*
 * Turns sessions and messages into ordered Json for writing and builds them again from parsed
 * simdjson elements. On the way in, Session::from_dict unwraps the outer object and pulls members
 * through a Reader, which treats blank values as missing and throws FormatError for a filled value
 * of the wrong type; each entry of "messages" then goes through Message::from_dict. On the way
 * out, Session::to_dict calls Message::to_dict per message and adds the format envelope. Elements
 * point into the parser's memory, so the parser must stay alive and must not parse again until
 * from_dict returns.
 */
#include "core/models.h"

#include "core/errors.h"

#include <QUuid>
#include <chrono>
#include <cstdio>
#include <ctime>

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

QString utc_now()
{
    // QDateTime stops at milliseconds; the timestamps carry microseconds.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    // Splits the count into whole seconds and the rest: 1700000000000042 gives 1700000000 and 42,
    // written as "2023-11-14T22:13:20.000042+00:00".
    const std::time_t seconds = std::time_t(micros / 1000000);
    const int fraction = int(micros % 1000000);
    std::tm parts{};
    // gmtime_r fills the caller's own struct, so concurrent calls do not share a static buffer as
    // they could with gmtime.
    gmtime_r(&seconds, &parts);
    char text[96];
    // A zero fraction is left out entirely, so the text is 25 characters long instead of 32. '+'
    // sorts before '.', so within one second the short form still compares lower than the longer
    // ones.
    if (fraction)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return QString::fromLatin1(text);
}

// A random UUID as 36 characters of hex digits and hyphens, so it passes usable_id when the
// session is read back.
QString new_session_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

namespace {

// Absent, null, false, zero, "", [] and {} are blank.
bool is_blank(element value)
{
    // Each case reads the value with the getter of the type just tested, which is what makes
    // value_unsafe valid here. A text of one space is not blank, while -0.0 is, because it equals
    // 0.0.
    switch (value.type()) {
    case element_type::NULL_VALUE: return true;
    case element_type::BOOL: return !value.get_bool().value_unsafe();
    case element_type::INT64: return value.get_int64().value_unsafe() == 0;
    case element_type::UINT64: return value.get_uint64().value_unsafe() == 0;
    case element_type::DOUBLE: return value.get_double().value_unsafe() == 0.0;
    case element_type::STRING: return value.get_string().value_unsafe().empty();
    case element_type::ARRAY: {
        auto items = value.get_array().value_unsafe();
        return items.begin() == items.end();
    }
    case element_type::OBJECT: {
        auto members = value.get_object().value_unsafe();
        return members.begin() == members.end();
    }
    }
    return false;
}

// Absence gives std::nullopt, but a member that is present as null is returned as an element.
// Callers rely on that difference. With duplicate keys the first one wins.
std::optional<element> member(object source, std::string_view key)
{
    auto found = source.at_key(key);
    if (found.error())
        return std::nullopt;
    return found.value_unsafe();
}

// Reads members of one object; a non-blank value of the wrong type fails with a text naming it.
class Reader
{
public:
    Reader(object source, const char *what) : _source(source), _what(what) {}

    std::optional<element> get(std::string_view key) const { return member(_source, key); }

    // Blank -> std::nullopt; a text -> its value; anything else fails.
    std::optional<QString> text(std::string_view key) const
    {
        auto value = get(key);
        // The blank test comes before the type test, so "title": 0 or "title": [] counts as
        // missing, while "title": 5 fails below.
        if (!value || is_blank(*value))
            return std::nullopt;
        if (value->type() != element_type::STRING)
            fail(key, "is not a text");
        return json_string(*value);
    }

    // Present text (even empty) -> its value; absent or a blank non-text -> std::nullopt.
    std::optional<QString> present_text(std::string_view key) const
    {
        auto value = get(key);
        if (!value)
            return std::nullopt;
        // The reverse order of text(): strings are taken before the blank test, so "" comes back
        // as an empty text instead of std::nullopt.
        if (value->type() == element_type::STRING)
            return json_string(*value);
        if (is_blank(*value))
            return std::nullopt;
        fail(key, "is not a text");
    }

    std::optional<qint64> integer(std::string_view key) const
    {
        auto value = get(key);
        if (!value || is_blank(*value))
            return std::nullopt;
        // simdjson reports INT64 just for whole numbers that fit a signed 64-bit value. 20.0 is a
        // DOUBLE and larger integers are UINT64, so both fail here, as does the text "20".
        if (value->type() != element_type::INT64)
            fail(key, "is not an integer");
        return qint64(value->get_int64().value_unsafe());
    }

    // Absent -> std::nullopt; present -> true unless blank, whatever its type.
    std::optional<bool> flag(std::string_view key) const
    {
        auto value = get(key);
        if (!value)
            return std::nullopt;
        return !is_blank(*value);
    }

    // Builds texts such as: session member "max_turns" is not an integer. Being [[noreturn]], it
    // lets the getters go on to read the value, or end without a return, after calling it.
    [[noreturn]] void fail(std::string_view key, const char *problem) const
    {
        throw FormatError(QStringLiteral("%1 member \"%2\" %3")
                              .arg(QLatin1String(_what), QString::fromUtf8(key.data(), qsizetype(key.size())),
                                   QLatin1String(problem)));
    }

private:
    object _source;
    // Kept as a bare pointer, so the text must outlive the Reader; the callers pass string
    // literals.
    const char *_what;
};

object as_object(element value, const QString &problem)
{
    if (value.type() != element_type::OBJECT)
        throw FormatError(problem);
    return value.get_object().value_unsafe();
}

// An empty id passes this test; from_dict filters that out earlier, because text() gives
// std::nullopt for "".
bool usable_id(const QString &id)
{
    return !id.contains(QLatin1Char('/')) && !id.contains(QLatin1Char('\\')) && !id.contains(QChar(0));
}

} // namespace

// Inside the parentheses the names mean the parameters, outside them the members. The timestamp is
// not set here and keeps whatever its declaration gives it.
Message::Message(QString role, QString content, std::optional<QString> model)
    : role(std::move(role)), content(std::move(content)), model(std::move(model))
{
}

Message::Message(QString role, QString content, std::optional<QString> model, QString timestamp)
    : role(std::move(role)), content(std::move(content)), model(std::move(model)), timestamp(std::move(timestamp))
{
}

Json Message::to_dict() const
{
    // A missing model is written as null and an empty one as "". present_text keeps the two apart
    // on reading, so the difference survives a round trip.
    return Json(Json::Object{{QStringLiteral("role"), role},
                             {QStringLiteral("model"), model ? Json(*model) : Json()},
                             {QStringLiteral("content"), content},
                             {QStringLiteral("timestamp"), timestamp}});
}

Message Message::from_dict(element value)
{
    const Reader read(as_object(value, QStringLiteral("a message is not an object")), "message");
    // An absent or null role becomes "assistant", but an empty role stays empty. The timestamp
    // starts empty and is filled below.
    Message message(read.present_text("role").value_or(QStringLiteral("assistant")),
                    read.present_text("content").value_or(QString()), read.present_text("model"), QString());
    auto timestamp = read.text("timestamp");
    // An absent or blank timestamp is replaced by the moment of reading, so loading the same data
    // twice can give different times.
    message.timestamp = timestamp ? *timestamp : utc_now();
    return message;
}

Json Session::to_dict() const
{
    Json::Array models;
    models.reserve(size_t(selected_models.size()));
    for (const QString &name : selected_models)
        models.emplace_back(name);
    Json::Array entries;
    entries.reserve(size_t(messages.size()));
    for (const Message &message : messages)
        entries.push_back(message.to_dict());
    Json session(Json::Object{{QStringLiteral("id"), id},
                              {QStringLiteral("title"), title},
                              {QStringLiteral("created"), created},
                              {QStringLiteral("modified"), modified},
                              {QStringLiteral("topic"), topic},
                              {QStringLiteral("models"), std::move(models)},
                              {QStringLiteral("conversation_mode"), conversation_mode},
                              {QStringLiteral("max_turns"), max_turns},
                              {QStringLiteral("unlimited"), unlimited},
                              {QStringLiteral("end_on_consensus"), end_on_consensus},
                              {QStringLiteral("completion_reason"), completion_reason},
                              {QStringLiteral("next_model_index"), next_model_index},
                              {QStringLiteral("messages"), std::move(entries)}});
    // The session sits one level down, under "session", which is the member from_dict looks for to
    // recognise this wrapped form.
    return Json(Json::Object{{QStringLiteral("format"), "tavrin-session"},
                             {QStringLiteral("format_version"), 1},
                             {QStringLiteral("application_version"), APPLICATION_VERSION},
                             {QStringLiteral("session"), std::move(session)}});
}

Session Session::from_dict(element value)
{
    object source = as_object(value, QStringLiteral("the session file does not hold a JSON object"));
    // Accepts both the wrapped form and a bare session object. The Reader must be created after
    // this step, since it keeps its own copy of source. A "session" member that is null fails
    // instead of falling back to the bare form.
    if (auto wrapped = member(source, "session"))
        source = as_object(*wrapped, QStringLiteral("session member \"session\" is not an object"));
    const Reader read(source, "session");

    Session session;
    auto id = read.text("id");
    // An id that is missing or holds a forbidden character leaves the one the new Session started
    // with; a filled id that is not a text throws.
    if (id && usable_id(*id))
        session.id = *id;
    session.title = read.text("title").value_or(QStringLiteral("Imported Session"));
    if (auto created = read.text("created"))
        session.created = *created;
    if (auto modified = read.text("modified"))
        session.modified = *modified;
    session.topic = read.text("topic").value_or(QString());

    if (auto models = read.get("models"); models && !is_blank(*models)) {
        if (models->type() != element_type::ARRAY)
            read.fail("models", "is not a list");
        for (auto name : json_array(*models)) {
            // List entries get no blank handling: a null inside "models" fails, while an empty
            // text is accepted. Order and duplicates are kept.
            if (name.type() != element_type::STRING)
                read.fail("models", "holds a value that is not a text");
            session.selected_models.append(json_string(name));
        }
    }
    session.conversation_mode = read.text("conversation_mode").value_or(QStringLiteral("Discussion"));
    // Zero is blank to integer(), so a stored 0 is read as 20, just like an absent member.
    session.max_turns = read.integer("max_turns").value_or(20);
    session.unlimited = read.flag("unlimited").value_or(false);
    // The default applies just when the member is absent: null gives false, and the text "false"
    // gives true because it is not empty.
    session.end_on_consensus = read.flag("end_on_consensus").value_or(true);
    session.completion_reason = read.text("completion_reason").value_or(QString());
    session.next_model_index = read.integer("next_model_index").value_or(0);

    if (auto entries = read.get("messages"); entries && !is_blank(*entries)) {
        if (entries->type() != element_type::ARRAY)
            read.fail("messages", "is not a list");
        // One bad message throws out of the whole call, so the caller gets no partly filled
        // session.
        for (auto entry : json_array(*entries))
            session.messages.append(Message::from_dict(entry));
    }
    return session;
}
