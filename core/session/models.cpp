#include "core/session/models.h"

#include "core/errors.h"

#include <QUuid>
#include <algorithm>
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
    const std::time_t seconds = std::time_t(micros / 1000000);
    const int fraction = int(micros % 1000000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    if (fraction)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return QString::fromLatin1(text);
}

QString new_session_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString rounds_name(const QString &rounds)
{
    if (rounds == ROUNDS_INDEPENDENT_FIRST) return QStringLiteral("Independent first round");
    if (rounds == ROUNDS_SIMULTANEOUS) return QStringLiteral("Simultaneous rounds");
    return QStringLiteral("Turn by turn");
}

QString rounds_from_name(const QString &name)
{
    for (const QString &rounds : {ROUNDS_INDEPENDENT_FIRST, ROUNDS_SIMULTANEOUS})
        if (name == rounds_name(rounds)) return rounds;
    return {};
}

namespace {

// A way of running rounds this version knows; any other reads as turn by turn.
QString known_rounds(const QString &stored)
{
    return stored == ROUNDS_INDEPENDENT_FIRST || stored == ROUNDS_SIMULTANEOUS ? stored : QString();
}

object as_object(element value, const QString &problem)
{
    if (value.type() != element_type::OBJECT) throw FormatError(problem);
    return json_object(value);
}

// Texts that recur in message after message (the roles, the session's model names) are kept
// as one shared QString each instead of one copy per message.
class SharedTexts
{
public:
    SharedTexts()
        : _known{{"assistant", QStringLiteral("assistant")},
                 {"user", QStringLiteral("user")},
                 {"report", QStringLiteral("report")}}
    {
    }

    // The view must stay valid as long as this table is used.
    void add(std::string_view utf8, const QString &text) { _known.emplace_back(utf8, text); }

    QString text(element value) const
    {
        const std::string_view utf8 = value.get_string().value_unsafe();
        for (const auto &[known, text] : _known)
            if (known == utf8) return text;
        return from_utf8(utf8);
    }

private:
    std::vector<std::pair<std::string_view, QString>> _known;
};

// Reads the members of one stored object. A blank value gives the caller's default; a
// non-blank value of the wrong type fails with a text naming the member.
class Reader
{
public:
    Reader(object source, const char *what) : _source(source), _what(what) {}

    std::optional<element> get(std::string_view key) const
    {
        auto found = _source.at_key(key);
        if (found.error()) return std::nullopt;
        return found.value_unsafe();
    }

    // A non-blank text, or no value when blank.
    std::optional<QString> text(std::string_view key) const
    {
        auto value = non_blank(key);
        if (!value) return std::nullopt;
        expect(key, *value, element_type::STRING, "is not a text");
        return json_string(*value);
    }

    // The checks of text and present_text alone, without converting the text.
    void check_text(std::string_view key) const
    {
        if (auto value = non_blank(key)) expect(key, *value, element_type::STRING, "is not a text");
    }
    void check_present_text(std::string_view key) const
    {
        auto value = get(key);
        if (value && value->type() != element_type::STRING && !json_is_blank(*value))
            fail(key, "is not a text");
    }

    // Any present text, the empty one included; no value when absent or a blank non-text.
    std::optional<QString> present_text(std::string_view key, const SharedTexts *shared = nullptr) const
    {
        auto value = get(key);
        if (value && value->type() == element_type::STRING)
            return shared ? shared->text(*value) : json_string(*value);
        if (!value || json_is_blank(*value)) return std::nullopt;
        fail(key, "is not a text");
    }

    std::optional<qint64> integer(std::string_view key) const
    {
        auto value = non_blank(key);
        if (!value) return std::nullopt;
        expect(key, *value, element_type::INT64, "is not an integer");
        return qint64(value->get_int64().value_unsafe());
    }

    // A non-blank array, or no value when blank.
    std::optional<simdjson::dom::array> array(std::string_view key) const
    {
        auto value = non_blank(key);
        if (!value) return std::nullopt;
        expect(key, *value, element_type::ARRAY, "is not a list");
        return json_array(*value);
    }

    // No value when absent; otherwise true unless blank, whatever the type.
    std::optional<bool> flag(std::string_view key) const
    {
        auto value = get(key);
        if (!value) return std::nullopt;
        return !json_is_blank(*value);
    }

    [[noreturn]] void fail(std::string_view key, const char *problem) const
    {
        throw FormatError(QStringLiteral("%1 member \"%2\" %3")
                              .arg(QLatin1String(_what), from_utf8(key), QLatin1String(problem)));
    }

private:
    std::optional<element> non_blank(std::string_view key) const
    {
        auto value = get(key);
        if (value && json_is_blank(*value)) return std::nullopt;
        return value;
    }

    void expect(std::string_view key, element value, element_type type, const char *problem) const
    {
        if (value.type() != type) fail(key, problem);
    }

    object _source;
    const char *_what;
};

// The session object: the "session" member of a file object, or the given object itself.
object session_object(element value)
{
    const object source = as_object(value, QStringLiteral("the session file does not hold a JSON object"));
    auto wrapped = source.at_key("session");
    if (wrapped.error()) return source;
    return as_object(wrapped.value_unsafe(), QStringLiteral("session member \"session\" is not an object"));
}

// An id names a file directly in the autosave folder, so it may hold no path separator or NUL.
bool usable_id(const QString &id)
{
    return !id.contains(QLatin1Char('/')) && !id.contains(QLatin1Char('\\')) && !id.contains(QChar(0));
}

// The model names; each is also added to the shared texts for the messages that name it.
QStringList read_models(const Reader &read, SharedTexts &shared)
{
    QStringList names;
    if (auto items = read.array("models")) {
        names.reserve(qsizetype(items->size()));
        for (element name : *items) {
            if (name.type() != element_type::STRING) read.fail("models", "holds a value that is not a text");
            names.append(json_string(name));
            shared.add(name.get_string().value_unsafe(), names.back());
        }
    }
    return names;
}

Message read_message(element value, const SharedTexts &shared)
{
    const Reader read(as_object(value, QStringLiteral("a message is not an object")), "message");
    QString role = read.present_text("role", &shared).value_or(QStringLiteral("assistant"));
    QString content = read.present_text("content").value_or(QString());
    std::optional<QString> model = read.present_text("model", &shared);
    std::optional<QString> timestamp = read.text("timestamp");
    return Message(std::move(role), std::move(content), std::move(model),
                   timestamp ? std::move(*timestamp) : utc_now());
}

QList<Message> read_messages(const Reader &read, const SharedTexts &shared)
{
    QList<Message> messages;
    if (auto items = read.array("messages")) {
        messages.reserve(qsizetype(items->size()));
        for (element item : *items)
            messages.append(read_message(item, shared));
    }
    return messages;
}

// The checks of read_messages, without keeping the messages.
void check_messages(const Reader &read)
{
    if (auto items = read.array("messages")) {
        for (element item : *items) {
            const Reader message(as_object(item, QStringLiteral("a message is not an object")), "message");
            message.check_present_text("role");
            message.check_present_text("content");
            message.check_present_text("model");
            message.check_text("timestamp");
        }
    }
}

} // namespace

Message::Message(QString role, QString content, std::optional<QString> model)
    : role(std::move(role)), content(std::move(content)), model(std::move(model))
{
}

Message::Message(QString role, QString content, std::optional<QString> model, QString timestamp)
    : role(std::move(role)), content(std::move(content)), model(std::move(model)),
      timestamp(std::move(timestamp))
{
}

Json Message::to_dict() const
{
    return Json(Json::Object{{QStringLiteral("role"), role},
                             {QStringLiteral("model"), model ? Json(*model) : Json()},
                             {QStringLiteral("content"), content},
                             {QStringLiteral("timestamp"), timestamp}});
}

Message Message::from_dict(element value)
{
    return read_message(value, SharedTexts());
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
    Json::Object members{{QStringLiteral("id"), id},
                         {QStringLiteral("title"), title},
                         {QStringLiteral("created"), created},
                         {QStringLiteral("modified"), modified},
                         {QStringLiteral("topic"), topic},
                         {QStringLiteral("models"), std::move(models)},
                         {QStringLiteral("conversation_mode"), conversation_mode},
                         {QStringLiteral("max_turns"), max_turns},
                         {QStringLiteral("unlimited"), unlimited},
                         {QStringLiteral("end_on_consensus"), end_on_consensus}};
    // Only a session that a model judges names it, so a heuristic session keeps its exact form.
    if (!judge.isEmpty()) members.emplace_back(QStringLiteral("judge"), judge);
    if (!judge.isEmpty() && judge_check) members.emplace_back(QStringLiteral("judge_check"), true);
    // Only rounds that do not run turn by turn are named.
    if (!rounds.isEmpty()) members.emplace_back(QStringLiteral("rounds"), rounds);
    members.emplace_back(QStringLiteral("completion_reason"), completion_reason);
    members.emplace_back(QStringLiteral("next_model_index"), next_model_index);
    members.emplace_back(QStringLiteral("messages"), std::move(entries));
    // Only a session whose participants have settings gains the member, right after "models".
    if (auto settings = participants_to_json(participants, selected_models)) {
        const auto models_member = std::find_if(members.begin(), members.end(), [](const auto &member) {
            return member.first == QLatin1String("models");
        });
        members.emplace(models_member + 1, QStringLiteral("participants"), std::move(*settings));
    }
    Json session(std::move(members));
    return Json(Json::Object{{QStringLiteral("format"), "tavrin-session"},
                             {QStringLiteral("format_version"), 1},
                             {QStringLiteral("application_version"), APPLICATION_VERSION},
                             {QStringLiteral("session"), std::move(session)}});
}

Session Session::from_dict(element value)
{
    return read_session(value, true);
}

Session Session::header_from_dict(element value)
{
    return read_session(value, false);
}

Session Session::read_session(element value, bool with_messages)
{
    const Reader read(session_object(value), "session");
    // Every field is given here, so no UUID or clock reading is made for a value that the
    // file supplies: the listing reads every autosave after every turn.
    std::optional<QString> id = read.text("id");
    if (id && !usable_id(*id)) id.reset();
    QString title = read.text("title").value_or(QStringLiteral("Imported Session"));
    std::optional<QString> created = read.text("created");
    std::optional<QString> modified = read.text("modified");
    QString topic = read.text("topic").value_or(QString());
    SharedTexts shared;
    QStringList models = read_models(read, shared);
    const auto stored_participants = read.get("participants");
    Participants participants =
        stored_participants ? participants_from_json(*stored_participants, models) : Participants();
    return Session{
        .title = std::move(title),
        .topic = std::move(topic),
        .selected_models = std::move(models),
        .participants = std::move(participants),
        .conversation_mode = read.text("conversation_mode").value_or(QStringLiteral("Discussion")),
        .max_turns = read.integer("max_turns").value_or(20),
        .unlimited = read.flag("unlimited").value_or(false),
        .end_on_consensus = read.flag("end_on_consensus").value_or(true),
        .judge = read.text("judge").value_or(QString()),
        .judge_check = read.flag("judge_check").value_or(false),
        .rounds = known_rounds(read.text("rounds").value_or(QString())),
        .completion_reason = read.text("completion_reason").value_or(QString()),
        .id = id ? std::move(*id) : new_session_id(),
        .created = created ? std::move(*created) : utc_now(),
        .modified = modified ? std::move(*modified) : utc_now(),
        .messages = with_messages ? read_messages(read, shared) : (check_messages(read), QList<Message>()),
        .next_model_index = read.integer("next_model_index").value_or(0),
    };
}
