#pragma once

#include "core/server/ollama_client.h"
#include "core/session/models.h"

#include <QString>

// The judge's closing answer to a session: what it answers to the topic, what the participants
// agreed on and what stays open. Stored as a "report" message of Tavrin's, so every export holds it.

// ("system", the judge's instructions), ("user", topic, mode, participants and the whole transcript:
// every reply and every remark of the user after the topic, in order; earlier reports left out).
ChatMessages build_conclusion_messages(const Session &session);

// The first line of a stored conclusion: "Conclusion by {judge}:".
QString conclusion_heading(const QString &judge);

// The stored message: role "report", model "Tavrin", the heading, a line feed, the trimmed text.
Message conclusion_message(const QString &judge, const QString &text);

// Whether a message is a conclusion (a Tavrin report that begins with a heading).
bool is_conclusion(const Message &message);
