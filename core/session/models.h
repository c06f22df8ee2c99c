#pragma once

// core/session: the records of a session and what is said to the models about it (prompts,
// verdicts, the conclusion, each participant's settings). Here: the records and the session file.

#include "core/json.h"
#include "core/session/participants.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

inline const QString APPLICATION_VERSION = QStringLiteral("0.1.9");

// Current UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00 (without the fraction when it is zero).
QString utc_now();

// A fresh random (version 4) UUID in its lower-case 36-character text form.
QString new_session_id();

struct Message
{
    QString role;
    QString content;
    std::optional<QString> model;
    QString timestamp = utc_now();

    Message(QString role, QString content, std::optional<QString> model = std::nullopt);
    Message(QString role, QString content, std::optional<QString> model, QString timestamp);

    Json to_dict() const;
    // Throws FormatError for a value that is not an object or a member of the wrong type.
    static Message from_dict(simdjson::dom::element value);
};

// The ways rounds can run besides turn by turn, as the session file names them.
inline const QString ROUNDS_INDEPENDENT_FIRST = QStringLiteral("independent_first");
inline const QString ROUNDS_SIMULTANEOUS = QStringLiteral("simultaneous");

// How rounds run, as the window names it: "Turn by turn", "Independent first round",
// "Simultaneous rounds"; and back (an unknown name is turn by turn).
QString rounds_name(const QString &rounds);
QString rounds_from_name(const QString &name);

struct Session
{
    QString title = QStringLiteral("Untitled Session");
    QString topic;
    QStringList selected_models;
    Participants participants = {}; // each model's own settings; written only for models in selected_models
    QString conversation_mode = QStringLiteral("Discussion");
    qint64 max_turns = 20;
    bool unlimited = false;
    bool end_on_consensus = true;
    // The model that judges each round and writes the conclusion; empty: the local heuristic judges.
    QString judge = QString();
    // A model judge asks twice a round, the answers' order reversed the second time.
    bool judge_check = false;
    // How the rounds run: "" turn by turn, ROUNDS_INDEPENDENT_FIRST or ROUNDS_SIMULTANEOUS.
    QString rounds = QString();
    QString completion_reason;
    QString id = new_session_id();
    QString created = utc_now();
    QString modified = created;
    QList<Message> messages;
    qint64 next_model_index = 0;

    void touch() { modified = utc_now(); }

    Json to_dict() const;
    // Throws FormatError when the value is not an object, "session" is not an object, a
    // message is not an object, or a non-blank member has the wrong type.
    static Session from_dict(simdjson::dom::element value);
    // from_dict with the same checks and failures, for a listing: the messages are checked but
    // not kept.
    static Session header_from_dict(simdjson::dom::element value);

private:
    static Session read_session(simdjson::dom::element value, bool with_messages);
};
