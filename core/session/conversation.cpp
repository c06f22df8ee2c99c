/*
 * Composes what a participant is sent for its turn and works out how large a context window that
 * prompt needs. build_messages puts the standing facts into a system message and the whole
 * transcript, with the call to answer, into a user message. The token estimate of those messages
 * is the starting figure for both the planned size of a run and the choice of window. Turns are
 * counted as messages with the role "assistant", both in that plan and for the turn limit. The
 * functions only read the session and keep no state between calls.
 */
#include "core/session/conversation.h"

#include <QStringList>
#include <algorithm>

// The first entry doubles as the fallback of mode_instruction, so reordering the list changes what
// an unknown mode gets.
const QList<QPair<QString, QString>> MODE_PROMPTS = {
    {QStringLiteral("Discussion"),
     QStringLiteral(
         "Participate naturally in a thoughtful multi-model discussion. Respond to prior ideas, add new "
         "reasoning, challenge weak assumptions when useful, and avoid merely summarizing previous "
         "messages.")},
    {QStringLiteral("Debate"),
     QStringLiteral("Participate in a rigorous debate. Identify assumptions, disagreements, tradeoffs, "
                    "counterarguments, and evidence gaps. Be constructive rather than combative.")},
    {QStringLiteral("Brainstorm"),
     QStringLiteral(
         "Brainstorm creatively. Extend promising ideas, combine concepts, introduce useful alternatives, "
         "and prefer novel but relevant possibilities over repetition.")},
    {QStringLiteral("Analysis"),
     QStringLiteral(
         "Analyze the topic carefully. Distinguish facts, assumptions, implications, uncertainties, and "
         "possible conclusions. Correct prior reasoning where appropriate.")},
    {QStringLiteral("Adversarial Review"),
     QStringLiteral(
         "Act as a critical reviewer. Stress-test claims, identify failure modes and blind spots, and "
         "propose stronger alternatives or safeguards.")},
};

QString mode_instruction(const QString &mode)
{
    for (const auto &[name, instruction] : MODE_PROMPTS)
        if (name == mode) return instruction;
    // Relies on MODE_PROMPTS not being empty.
    return MODE_PROMPTS.front().second;
}

namespace {

// The models joined by ", ", each with its role in parentheses when it has one.
QString participating_models(const Session &session)
{
    // Without any settings the plain names are enough. Below, a model missing from participants
    // gets default settings from value().
    if (session.participants.isEmpty()) return session.selected_models.join(QStringLiteral(", "));
    QStringList labels;
    labels.reserve(session.selected_models.size());
    for (const QString &model : session.selected_models)
        labels.append(participant_label(model, session.participants.value(model)));
    return labels.join(QStringLiteral(", "));
}

} // namespace

QString system_prompt(const Session &session, const QString &model_name)
{
    QStringList lines = {
        QStringLiteral("You are participating in Tavrin, a conversation among multiple AI models."),
        QString(),
        QStringLiteral("Original topic:"),
        session.topic,
        QString(),
        QStringLiteral("Your model identity: ") + model_name,
        QStringLiteral("Participating models: ") + participating_models(session),
        QStringLiteral("Conversation mode: ") + session.conversation_mode,
        QString(),
        mode_instruction(session.conversation_mode),
        QString(),
        QStringLiteral(
            "Answer and discuss the original topic directly. Read the transcript for context, respond to "
            "what the other participants actually said, and contribute one substantive turn. Do not "
            "pretend to be another model and do not generate future turns for other participants."),
    };
    // Right after the model's identity; a participant without a role gets no line.
    const ParticipantSettings own = session.participants.value(model_name);
    // Index 6 is the place right after "Your model identity", which is entry 5 of the list above.
    // Adding or removing a line before it means changing this number.
    if (own.has_role()) lines.insert(6, QStringLiteral("Your role: ") + own.role);
    return lines.join(QLatin1Char('\n'));
}

namespace {

// The model's name comes before the role, so a report that carries a model is shown under that
// name; "Tavrin" and "AI" are used only when the name is missing or empty.
QString speaker_label(const Message &message)
{
    if (message.role == QLatin1String("user")) return QStringLiteral("User");
    const QString model = message.model.value_or(QString());
    if (!model.isEmpty()) return model;
    return message.role == QLatin1String("report") ? QStringLiteral("Tavrin") : QStringLiteral("AI");
}

// Holds each message in full and in order, including the user's remarks and reports, so the prompt
// grows with the session; the window functions below deal with that growth.
QString transcript(const QList<Message> &messages)
{
    QStringList entries;
    entries.reserve(messages.size());
    for (const Message &message : messages)
        entries.append(QLatin1Char('[') + speaker_label(message) + QStringLiteral("]\n") + message.content);
    return entries.join(QStringLiteral("\n\n"));
}

// The instruction comes after the transcript, so it is the last thing the model reads however long
// the discussion is.
QString turn_text(const Session &session, const QString &model_name)
{
    const QStringList lines = {
        QStringLiteral("Conversation transcript so far:"),
        QString(),
        transcript(session.messages),
        QString(),
        QStringLiteral("It is now your turn as ") + model_name +
            QStringLiteral(
                ". Respond with your own answer or contribution only. Do not write a "
                "speaker label for yourself. Do not simulate another participant's response. If the "
                "original question is simple and already has a clear answer, state whether you agree and "
                "give the correct answer concisely rather than inventing a new tangent."),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace

ChatMessages build_messages(const Session &session, const QString &model_name)
{
    return {{QStringLiteral("system"), system_prompt(session, model_name)},
            {QStringLiteral("user"), turn_text(session, model_name)}};
}

qint64 estimate_prompt_tokens(const ChatMessages &messages)
{
    qint64 bytes = 0;
    for (const ChatMessage &message : messages)
        bytes += message.content.toUtf8().size();
    // Adding 2 rounds the division up: 10 bytes give 4 tokens, none give 0. Only the contents are
    // counted, not the roles.
    return (bytes + 2) / 3;
}

ContextWindow choose_context_window(qint64 prompt_tokens, qint64 context_length, qint64 modelfile_num_ctx,
                                    qint64 planned_tokens)
{
    // Decided by the present prompt alone; planned_tokens has no say while the prompt is this
    // small.
    if (prompt_tokens <= SMALLEST_DEFAULT_CONTEXT) return {};
    const qint64 needed = prompt_tokens + REPLY_ROOM_TOKENS;
    // When the trained context is unknown, the larger of the Modelfile's window and the assumed
    // default is taken as the most the model can hold.
    const qint64 limit =
        context_length > 0 ? context_length : std::max(modelfile_num_ctx, SMALLEST_DEFAULT_CONTEXT);
    ContextWindow window;
    // Uses needed, not wanted: a run that will outgrow the model later does not mark the present
    // prompt as too long.
    window.too_long = needed > limit;
    const qint64 wanted = std::max(needed, planned_tokens + REPLY_ROOM_TOKENS);
    qint64 size = 8192;
    // For a prompt of 7000, a plan of 20000 and a context of 32768, needed is 9048 and wanted
    // 22048, so the size goes from 8192 through 16384 to 32768.
    while (size < wanted && size < limit)
        size *= 2;
    // Doubling may pass the limit, and 8192 may already lie above it: with a context of 40960, a
    // size of 65536 comes down to 40960.
    size = std::min(size, limit);
    // Asking for no more than the model already uses would only shrink its window or reload it.
    if (modelfile_num_ctx >= needed || size <= std::max(modelfile_num_ctx, SMALLEST_DEFAULT_CONTEXT))
        return {0, window.too_long};
    window.num_ctx = size;
    return window;
}

qint64 planned_prompt_tokens(const Session &session, qint64 prompt_tokens)
{
    qint64 replies = 0;
    qint64 reply_bytes = 0;
    for (const Message &message : session.messages) {
        if (message.role != QLatin1String("assistant")) continue;
        ++replies;
        reply_bytes += message.content.toUtf8().size();
    }
    // Without a reply there is no mean to plan with, and the division below would be by zero.
    if (replies == 0) return prompt_tokens;
    const qint64 mean_reply = (reply_bytes / replies + 2) / 3;
    const qint64 participants = std::max<qint64>(1, session.selected_models.size());
    // With 4 replies of 6000 bytes in all, the mean is 500 tokens. At a limit of 10 turns 6 are
    // left, so a prompt of 3000 is planned as 6000; an unlimited run with 2 participants plans 4
    // more turns, 5000. The lower bound of 0 covers a limit set below the turns already taken.
    const qint64 turns_left = session.unlimited ? std::max(replies, 2 * participants)
                                                : std::max<qint64>(0, session.max_turns - replies);
    return prompt_tokens + mean_reply * turns_left;
}

// Remarks of the user and reports use up no turn.
qint64 turns_taken(const Session &session)
{
    return std::count_if(session.messages.cbegin(), session.messages.cend(),
                         [](const Message &m) { return m.role == QLatin1String("assistant"); });
}

QString turn_limit_refusal(qint64 turns, int max_turns, bool unlimited)
{
    // Reaching the limit is enough to refuse: 5 turns with a limit of 5 give the message, 4 turns
    // give an empty string.
    if (unlimited || turns < max_turns) return QString();
    return QStringLiteral(
               "This session already has %1 (limit %2): raise Max Turns or tick Unlimited to go on.")
        .arg(turns == 1 ? QStringLiteral("1 turn") : QStringLiteral("%1 turns").arg(turns))
        .arg(max_turns);
}
