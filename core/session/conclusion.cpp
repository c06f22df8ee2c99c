/*
 * Builds the request that asks a model to sum up a finished discussion, and turns its answer into
 * a report message. The session is flattened into a labelled transcript, which discussion_brief
 * places in the user message beside the fixed instructions in the system message. The heading's
 * opening words also serve as the mark by which is_conclusion recognizes such a message later.
 */
#include "core/session/conclusion.h"

#include "core/session/consensus.h"

#include <QStringList>

namespace {

const QString CONCLUSION_INSTRUCTIONS = QStringLiteral(
    "You are Tavrin's judge. Several AI participants have discussed the user's topic; the discussion "
    "is over. Do not continue it and do not take a side of your own. Write the conclusion for the "
    "user, in the language of the topic, short and plain:");

const QStringList CONCLUSION_PARTS = {
    QStringLiteral(
        "1. The answer to the topic, as far as the discussion gives one, in one to three sentences."),
    QStringLiteral("2. What the participants agreed on, as a short list."),
    QStringLiteral("3. What stays open or disputed, and between whom, as a short list; say \"Nothing\" when "
                   "nothing does."),
};

const QString CONCLUSION_CLOSING =
    QStringLiteral("Base every point on the transcript only. Write plain text without a title.");

// Messages of other roles are left out, so earlier reports, conclusions among them, do not reach
// the judge.
QString transcript(const Session &session)
{
    QStringList entries;
    bool topic_seen = false;
    for (const Message &message : session.messages) {
        if (message.role == QLatin1String("assistant")) {
            const QString label =
                message.model && !message.model->isEmpty() ? *message.model : QStringLiteral("AI");
            entries.append(QLatin1Char('[') + label + QLatin1String("]\n") + message.content.trimmed());
        } else if (message.role == QLatin1String("user")) {
            // The first user message is the topic itself, given above the transcript.
            if (topic_seen) entries.append(QStringLiteral("[User]\n") + message.content.trimmed());
            // Set only after the check above: for user A, assistant X, user B, the entries are X
            // and B.
            topic_seen = true;
        }
    }
    return entries.join(QLatin1String("\n\n"));
}

} // namespace

ChatMessages build_conclusion_messages(const Session &session)
{
    QStringList system{CONCLUSION_INSTRUCTIONS};
    system += CONCLUSION_PARTS;
    // The empty string becomes a blank line between the numbered parts and the closing once the
    // list is joined.
    system << QString() << CONCLUSION_CLOSING;
    return {ChatMessage{QStringLiteral("system"), system.join(QLatin1Char('\n'))},
            ChatMessage{QStringLiteral("user"), discussion_brief(session, transcript(session))}};
}

// Must keep starting with "Conclusion by ", or is_conclusion stops matching.
QString conclusion_heading(const QString &judge)
{
    return QStringLiteral("Conclusion by %1:").arg(judge);
}

Message conclusion_message(const QString &judge, const QString &text)
{
    return Message(QStringLiteral("report"), conclusion_heading(judge) + QLatin1Char('\n') + text.trimmed(),
                   QStringLiteral("Tavrin"));
}

// Role and model name alone would also match any other report under that name, so the start of the
// text decides.
bool is_conclusion(const Message &message)
{
    return message.role == QLatin1String("report") && message.model == QStringLiteral("Tavrin") &&
           message.content.startsWith(QLatin1String("Conclusion by "));
}
