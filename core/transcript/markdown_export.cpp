#include "core/transcript/markdown_export.h"

#include "core/store/atomic_file.h"

#include <QStringList>
#include <algorithm>

namespace {

// Characters that inline Markdown (CommonMark and its common extensions) can read as markup:
// emphasis, code, links and images, autolinks and raw HTML, entity references, tables, strike
// through, and the closing "#" run of a heading.
bool inline_markup(QChar ch)
{
    switch (ch.unicode()) {
    case '\\':
    case '`':
    case '*':
    case '_':
    case '[':
    case ']':
    case '<':
    case '>':
    case '&':
    case '#':
    case '!':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// The lines of a text, split at every CommonMark line ending (LF, CR LF, CR).
QStringList text_lines(const QString &text)
{
    QString unified = text;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    unified.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return unified.split(QLatin1Char('\n'));
}

// The speaker as the live view labels it, and a mark for what is not a model's reply.
QString message_heading(const Message &message, qsizetype index)
{
    const QString model = message.model.value_or(QString());
    QString speaker;
    if (message.role == u"user")
        // The first user message opens the conversation with its topic; later ones are remarks.
        speaker = index == 0 ? QStringLiteral("User") : QStringLiteral("User (remark)");
    else if (message.role == u"report")
        speaker = (model.isEmpty() ? QStringLiteral("Tavrin") : markdown_inline(model)) +
                  QStringLiteral(" (report)");
    else
        speaker = model.isEmpty() ? QStringLiteral("AI") : markdown_inline(model);
    const QString time = markdown_inline(message.timestamp);
    return QStringLiteral("## ") + speaker + (time.isEmpty() ? QString() : QStringLiteral(" · ") + time);
}

} // namespace

QString markdown_inline(const QString &text)
{
    QString result;
    result.reserve(text.size() + 8);
    for (const QString &line : text_lines(text)) {
        if (!result.isEmpty()) result += QLatin1Char(' ');
        for (const QChar ch : line) {
            if (inline_markup(ch)) result += QLatin1Char('\\');
            result += ch;
        }
    }
    return result;
}

QString markdown_quote(const QString &text)
{
    QStringList quoted;
    for (const QString &line : text_lines(text))
        quoted.append(line.isEmpty() ? QStringLiteral(">") : QStringLiteral("> ") + line);
    return quoted.join(QLatin1Char('\n'));
}

QString render_markdown(const Session &session)
{
    QStringList parts;
    parts.append(QStringLiteral("# ") + markdown_inline(session.title));

    QStringList facts;
    if (!session.conversation_mode.isEmpty())
        facts.append(QStringLiteral("- Mode: ") + markdown_inline(session.conversation_mode));
    // A transcript read from HTML names no models: its speakers stand in for them.
    QStringList participants = session.selected_models;
    if (participants.isEmpty())
        for (const Message &message : session.messages)
            if (message.role == u"assistant" && message.model && !message.model->isEmpty() &&
                !participants.contains(*message.model))
                participants.append(*message.model);
    const bool with_roles =
        std::any_of(participants.cbegin(), participants.cend(),
                    [&](const QString &model) { return session.participants.value(model).has_role(); });
    if (with_roles) {
        // A role can be a paragraph: one item per participant, the role after its name.
        QStringList items;
        for (const QString &model : std::as_const(participants)) {
            const ParticipantSettings settings = session.participants.value(model);
            items.append(QStringLiteral("  - ") + markdown_inline(model) +
                         (settings.has_role()
                              ? QStringLiteral(" — ") + markdown_inline(settings.role.trimmed())
                              : QString()));
        }
        facts.append(QStringLiteral("- Participants:\n") + items.join(QLatin1Char('\n')));
    } else if (!participants.isEmpty()) {
        facts.append(QStringLiteral("- Participants: ") +
                     markdown_inline(participants.join(QStringLiteral(", "))));
    }
    if (!session.rounds.isEmpty()) facts.append(QStringLiteral("- Rounds: ") + rounds_name(session.rounds));
    if (session.judge_check && !session.judge.isEmpty())
        facts.append(QStringLiteral("- Verdicts: checked twice, the answers' order reversed"));
    if (!facts.isEmpty()) parts.append(facts.join(QLatin1Char('\n')));

    if (!session.topic.isEmpty()) {
        parts.append(QStringLiteral("## Topic"));
        parts.append(markdown_quote(session.topic));
    }
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages.at(i);
        parts.append(message_heading(message, i));
        if (!message.content.isEmpty()) parts.append(markdown_quote(message.content));
    }
    return parts.join(QStringLiteral("\n\n")) + QLatin1Char('\n');
}

QByteArray markdown_bytes(const Session &session)
{
    return render_markdown(session).toUtf8();
}

void save_markdown(const Session &session, const QString &path)
{
    write_file_atomically(path, markdown_bytes(session));
}
