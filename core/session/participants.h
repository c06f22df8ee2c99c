#pragma once

#include "core/json.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

struct ChatOptions;

// A participant's own voice: a stance the others can address and how freely it speaks. Every
// member unset is the default, under which a turn is asked exactly as without settings.
struct ParticipantSettings
{
    QString role;                                     // blank: no role of its own
    std::optional<double> temperature = std::nullopt; // MIN_TEMPERATURE..MAX_TEMPERATURE; else the model's
    std::optional<bool> think = std::nullopt;         // thinking on or off; else the model's default

    bool has_role() const { return !role.trimmed().isEmpty(); }
    bool is_default() const { return !has_role() && !temperature && !think; }
    bool operator==(const ParticipantSettings &) const = default;
};

// Model name -> its settings; a model without an entry has the defaults.
using Participants = QMap<QString, ParticipantSettings>;

constexpr double MIN_TEMPERATURE = 0.0;
constexpr double MAX_TEMPERATURE = 2.0;

bool usable_temperature(double value);

// The session file's "participants" member: one object per model of `models` (in their order)
// whose settings differ from the defaults, holding only those values ("role", "temperature",
// "think"). No value when no model has settings, so such a file keeps its form.
std::optional<Json> participants_to_json(const Participants &participants, const QStringList &models);

// Reads a "participants" member without ever refusing it: a member of the wrong type, a model
// that is not in `models` and a value out of range are left at the default.
Participants participants_from_json(simdjson::dom::element value, const QStringList &models);

// A turn's request carries the participant's temperature and thinking.
void apply_participant(const ParticipantSettings &settings, ChatOptions &options);

// How the "Participating models" line names a model: with its role in parentheses when it has
// one, the role's line breaks and runs of white space shown as single spaces.
QString participant_label(const QString &model, const ParticipantSettings &settings);

// A temperature as written for people: the shortest text that reads back as the same number.
QString temperature_text(double value);

// The editor's temperature field: blank is the model's default; otherwise a plain decimal number
// ("0.7", "1", ".5", "2.0") from MIN_TEMPERATURE to MAX_TEMPERATURE. Anything else is invalid.
struct TemperatureInput
{
    bool valid = true;
    std::optional<double> value;
    bool operator==(const TemperatureInput &) const = default;
};
TemperatureInput parse_temperature(const QString &text);

// The settings for a tool tip, one line each: "Role: …", "Temperature 0.7", "Thinking off".
// Empty for the defaults.
QString participant_summary(const ParticipantSettings &settings);

// Ready roles the editor offers to start from: (name, role text).
struct ReadyRole
{
    QString name;
    QString text;
};
const QList<ReadyRole> &ready_roles();
