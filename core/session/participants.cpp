/*
 * Moves each participant's role, temperature and thinking switch between the session file, the
 * chat request and the texts shown to people. Reading is lenient: a setting of the wrong type or
 * out of range is dropped and the rest of the session still loads. Both the file and typed input
 * go through usable_temperature, so they accept the same range. An unset value stays distinct from
 * 0 or false throughout, which is why the code tests whether an optional holds something before it
 * looks at the value.
 */
#include "core/session/participants.h"

#include "core/server/ollama_client.h"
#include "core/text.h"

#include <QRegularExpression>
#include <QSet>
#include <charconv>

using simdjson::dom::element;
using simdjson::dom::element_type;

// Both limits are included. NaN fails the comparisons and is refused.
bool usable_temperature(double value)
{
    return value >= MIN_TEMPERATURE && value <= MAX_TEMPERATURE;
}

// Entries follow the sequence of the model list, not that of the container. With nothing to write
// there is no value, and Session::to_dict then leaves the member out.
std::optional<Json> participants_to_json(const Participants &participants, const QStringList &models)
{
    Json::Object entries;
    QSet<QString> written;
    for (const QString &model : models) {
        // A model listed twice would otherwise put the same key into the object twice.
        if (written.contains(model)) continue;
        written.insert(model);
        const auto found = participants.constFind(model);
        if (found == participants.cend() || found->is_default()) continue;
        Json::Object values;
        if (found->has_role()) values.emplace_back(QStringLiteral("role"), found->role);
        if (found->temperature) values.emplace_back(QStringLiteral("temperature"), *found->temperature);
        // Tests for presence, so an explicit false is written and does not turn into "not set" on
        // the next load.
        if (found->think) values.emplace_back(QStringLiteral("think"), *found->think);
        entries.emplace_back(model, std::move(values));
    }
    if (entries.empty()) return std::nullopt;
    return Json(std::move(entries));
}

namespace {

std::optional<element> member(simdjson::dom::object object, std::string_view key)
{
    auto found = object.at_key(key);
    if (found.error()) return std::nullopt;
    return found.value_unsafe();
}

std::optional<double> stored_temperature(element value)
{
    double number = 0;
    // The parser types numbers by how they are written: 1 arrives as an integer and 1.0 as a
    // double, so both must be accepted. The unsigned case covers integers beyond the signed 64-bit
    // range.
    switch (value.type()) {
    case element_type::DOUBLE:
        number = value.get_double().value_unsafe();
        break;
    case element_type::INT64:
        number = double(value.get_int64().value_unsafe());
        break;
    case element_type::UINT64:
        number = double(value.get_uint64().value_unsafe());
        break;
    default:
        return std::nullopt;
    }
    if (!usable_temperature(number)) return std::nullopt;
    return number;
}

ParticipantSettings stored_settings(simdjson::dom::object object)
{
    ParticipantSettings settings;
    if (auto role = member(object, "role"); role && role->type() == element_type::STRING) {
        settings.role = json_string(*role);
        // Text that does not count as a role is cleared, so it is not carried along as a leftover.
        if (!settings.has_role()) settings.role.clear();
    }
    if (auto temperature = member(object, "temperature"))
        settings.temperature = stored_temperature(*temperature);
    // Only a real JSON boolean counts here; a 1 or "yes" leaves the switch unset, unlike
    // Reader::flag, which takes any non-blank value as true.
    if (auto think = member(object, "think"); think && think->type() == element_type::BOOL)
        settings.think = think->get_bool().value_unsafe();
    return settings;
}

} // namespace

Participants participants_from_json(element value, const QStringList &models)
{
    Participants participants;
    if (value.type() != element_type::OBJECT) return participants;
    for (const auto field : json_object(value)) {
        if (field.value.type() != element_type::OBJECT) continue;
        const QString model = from_utf8(field.key);
        // Settings for models outside the list are dropped, so the caller must have read the model
        // names first, as read_session does.
        if (!models.contains(model)) continue;
        const ParticipantSettings settings = stored_settings(json_object(field.value));
        if (!settings.is_default()) participants.insert(model, settings);
    }
    return participants;
}

void apply_participant(const ParticipantSettings &settings, ChatOptions &options)
{
    // Unset settings leave what the caller already put in the options; a temperature of 0 is set
    // and does replace it.
    if (settings.temperature) options.temperature = settings.temperature;
    if (settings.think) options.think = settings.think;
}

QString participant_label(const QString &model, const ParticipantSettings &settings)
{
    if (!settings.has_role()) return model;
    return model + QStringLiteral(" (") + collapse_white_space(settings.role) + QLatin1Char(')');
}

QString temperature_text(double value)
{
    char buffer[32];
    // Without a format argument this gives the shortest text that reads back as the same double,
    // with a dot in every locale: 0.7 gives "0.7" and 1.0 gives "1". It writes no terminating NUL,
    // so the length comes from the returned pointer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

TemperatureInput parse_temperature(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return {};
    static const QRegularExpression decimal(QStringLiteral("^(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)$"));
    if (!decimal.match(trimmed).hasMatch()) return {false, std::nullopt};
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    if (!ok || !usable_temperature(value)) return {false, std::nullopt};
    return {true, value};
}

QString participant_summary(const ParticipantSettings &settings)
{
    QStringList lines;
    // Only the ends are trimmed, so line breaks inside a role survive here, and a summary may have
    // more lines than settings. With nothing set the result is empty.
    if (settings.has_role()) lines.append(QStringLiteral("Role: ") + settings.role.trimmed());
    if (settings.temperature)
        lines.append(QStringLiteral("Temperature ") + temperature_text(*settings.temperature));
    if (settings.think)
        lines.append(*settings.think ? QStringLiteral("Thinking on") : QStringLiteral("Thinking off"));
    return lines.join(QLatin1Char('\n'));
}

const QList<ReadyRole> &ready_roles()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const QList<ReadyRole> roles = {
        {QStringLiteral("Skeptic"),
         QStringLiteral("Skeptic: question every claim and ask for the evidence behind it.")},
        {QStringLiteral("Advocate"),
         QStringLiteral("Advocate: make the strongest honest case for the idea under discussion.")},
        {QStringLiteral("Domain expert"),
         QStringLiteral("Domain expert: bring precise, practical knowledge of the field and correct "
                        "technical mistakes.")},
        {QStringLiteral("Devil's advocate"),
         QStringLiteral("Devil's advocate: argue against the view the others lean towards, even if "
                        "you share it.")},
        {QStringLiteral("Summarizer"),
         QStringLiteral("Summarizer: sum up where the participants agree and where they still differ.")},
    };
    return roles;
}
