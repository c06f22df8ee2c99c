#pragma once

#include "core/server/ollama_client.h"
#include "core/session/models.h"

#include <QList>
#include <QPair>
#include <QString>

// Mode name -> instruction text, in the order of the mode box.
extern const QList<QPair<QString, QString>> MODE_PROMPTS;

// The instruction text of a mode; "Discussion"'s for an unknown name (exact comparison).
QString mode_instruction(const QString &mode);

QString system_prompt(const Session &session, const QString &model_name);

// ("system", system_prompt), ("user", transcript and turn instruction).
ChatMessages build_messages(const Session &session, const QString &model_name);

// The context window a turn asks the server for. Servers evaluate at most their window and cut a
// longer prompt silently from the front, which drops the system message: who the model is and the topic.
struct ContextWindow
{
    qint64 num_ctx = 0;    // 0: ask for nothing, the server's default holds the prompt
    bool too_long = false; // even the model's whole context cannot hold the prompt and the reply
    bool operator==(const ContextWindow &) const = default;
};

// No server's default window is smaller; a prompt up to this size is sent as it always was.
constexpr qint64 SMALLEST_DEFAULT_CONTEXT = 2048;
// Tokens kept free for the reply.
constexpr qint64 REPLY_ROOM_TOKENS = 2048;

// A conservative token count of a prompt: one token for every three UTF-8 bytes, rounded up.
qint64 estimate_prompt_tokens(const ChatMessages &messages);

// The window for a prompt of that estimate. context_length is the model's trained context (0 when
// unknown: then SMALLEST_DEFAULT_CONTEXT is assumed); modelfile_num_ctx the window its Modelfile
// sets (0 when none). The window grows in large steps (8192, 16384, 32768, ...) and, once a window
// is asked for, makes room for planned_tokens (the prompt the run will reach, see below), so a run
// changes it, and makes the server reload the model, once or twice. too_long is about this prompt.
ContextWindow choose_context_window(qint64 prompt_tokens, qint64 context_length, qint64 modelfile_num_ctx,
                                    qint64 planned_tokens = 0);

// The prompt a participant's window should hold by the end of the run: this one, and the replies of
// the turns still to come at the mean length of the replies so far. An unlimited run plans for as
// many turns again as it has taken, and at least two rounds.
qint64 planned_prompt_tokens(const Session &session, qint64 prompt_tokens);

// The turns a session already holds: its models' replies, as the turn limit counts them.
qint64 turns_taken(const Session &session);

// Why a run cannot go on with a session that already holds its turn limit, and what to do; empty
// when it can.
QString turn_limit_refusal(qint64 turns, int max_turns, bool unlimited);
