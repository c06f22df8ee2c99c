#include "core/transcript/markdown_export.h"

#include "core/store/atomic_file.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <vector>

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

// A reply's own Markdown made to stand beside the others in one document. Three things in it
// would reach past its block quote: link reference definitions, which CommonMark applies to the
// whole document (the first of a label wins); raw HTML, which a renderer that keeps it can leave
// open over every later message; and tabs at the start of a line, which the quote's "> " shifts
// off their tab stop. So, outside code, each definition's label and the references to it get
// the message's number in front, "<" that would start raw HTML is escaped, and leading tabs
// become spaces.
class PortableMessage
{
public:
    PortableMessage(const QString &text, int number) : _number(number)
    {
        _lines = text_lines(text);
        _classify();
        _collect_definitions();
    }

    QString text()
    {
        QStringList out;
        for (qsizetype i = 0; i < _lines.size();) {
            if (_kinds[size_t(i)] != Kind::Text) {
                out.append(_kinds[size_t(i)] == Kind::Fenced ? _lines.at(i)
                                                             : expand_leading_tabs(_lines.at(i)));
                ++i;
                continue;
            }
            // A run of text lines, in which code spans may cross line ends.
            qsizetype end = i;
            QStringList run;
            while (end < _lines.size() && _kinds[size_t(end)] == Kind::Text)
                run.append(expand_leading_tabs(_lines.at(end++)));
            out.append(_rewrite(run.join(QLatin1Char('\n'))));
            i = end;
        }
        return out.join(QLatin1Char('\n'));
    }

private:
    enum class Kind {
        Blank,
        Fenced, // a fence line or inside a fenced code block: left exactly as it is
        Code,   // an indented code block's line
        Text,
    };

    static int indent_of(const QString &line, qsizetype *first = nullptr)
    {
        int columns = 0;
        qsizetype i = 0;
        for (; i < line.size(); ++i) {
            if (line.at(i) == QLatin1Char(' '))
                ++columns;
            else if (line.at(i) == QLatin1Char('\t'))
                columns += 4 - columns % 4;
            else
                break;
        }
        if (first) *first = i;
        return columns;
    }

    static QString expand_leading_tabs(const QString &line)
    {
        qsizetype first = 0;
        const int columns = indent_of(line, &first);
        if (!line.left(first).contains(QLatin1Char('\t'))) return line;
        return QString(columns, QLatin1Char(' ')) + line.mid(first);
    }

    static bool is_list_item(QStringView rest)
    {
        static const QRegularExpression item(QStringLiteral(R"(^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$))"));
        return item.match(rest).hasMatch();
    }

    void _classify()
    {
        static const QRegularExpression fence_open(QStringLiteral(R"(^(`{3,}|~{3,}))"));
        struct Fence
        {
            QChar ch;
            qsizetype length;
        };
        std::optional<Fence> fence;
        bool after_blank = true; // or at the start
        bool in_code = false;
        bool in_list = false;
        for (const QString &line : std::as_const(_lines)) {
            qsizetype first = 0;
            const int indent = indent_of(line, &first);
            const QStringView rest = QStringView(line).mid(first);
            if (fence) {
                const qsizetype run =
                    std::find_if(rest.begin(), rest.end(), [&](QChar c) { return c != fence->ch; }) -
                    rest.begin();
                if (run >= fence->length && rest.mid(run).trimmed().isEmpty()) fence.reset();
                _kinds.push_back(Kind::Fenced);
                continue;
            }
            if (rest.trimmed().isEmpty()) {
                _kinds.push_back(Kind::Blank);
                after_blank = true;
                continue;
            }
            if (indent >= 4 && (in_code || (after_blank && !in_list))) {
                _kinds.push_back(Kind::Code);
                in_code = true;
                after_blank = false;
                continue;
            }
            in_code = false;
            const QRegularExpressionMatch open = fence_open.match(rest);
            if (open.hasMatch() && (indent <= 3 || in_list) &&
                !(rest.front() == QLatin1Char('`') &&
                  rest.mid(open.capturedLength()).contains(QLatin1Char('`')))) {
                fence = Fence{rest.front(), open.capturedLength()};
                _kinds.push_back(Kind::Fenced);
                after_blank = false;
                continue;
            }
            if (is_list_item(rest))
                in_list = true;
            else if (indent == 0 && after_blank)
                in_list = false;
            _kinds.push_back(Kind::Text);
            after_blank = false;
        }
    }

    // A definition's label and where it starts, when the line is one: "[label]:" at the start
    // of a paragraph (after quote and list markers of the reply's own).
    static const QRegularExpression &definition()
    {
        static const QRegularExpression pattern(QStringLiteral(
            R"(^((?:[ ]{0,3}>[ ]?)*(?:[ ]{0,3}(?:[-+*]|\d{1,9}[.)])[ ]+)?[ ]{0,3})\[((?:[^\[\]\\]|\\.){1,999})\]:)"));
        return pattern;
    }

    static QString label_key(const QString &label) { return label.simplified().toCaseFolded(); }

    void _collect_definitions()
    {
        bool paragraph_start = true;
        for (qsizetype i = 0; i < _lines.size(); ++i) {
            if (_kinds[size_t(i)] != Kind::Text) {
                paragraph_start = true;
                continue;
            }
            const QRegularExpressionMatch match = definition().match(expand_leading_tabs(_lines.at(i)));
            const bool defines =
                paragraph_start && match.hasMatch() && !match.captured(2).trimmed().isEmpty();
            if (defines) _labels.insert(label_key(match.captured(2)));
            // Definitions may follow one another; text ends the run.
            paragraph_start = defines;
        }
    }

    QString _label(const QString &label) const { return QString::number(_number) + QLatin1Char('-') + label; }

    bool _defined(const QString &label) const
    {
        return !_labels.isEmpty() && _labels.contains(label_key(label));
    }

    // Where the code spans of a run of text lines are: a backtick run opens one only when a run
    // of the same length closes it.
    static std::vector<std::pair<qsizetype, qsizetype>> code_spans(const QString &text)
    {
        std::vector<std::pair<qsizetype, qsizetype>> spans;
        const auto run_at = [&](qsizetype i) {
            qsizetype end = i;
            while (end < text.size() && text.at(end) == QLatin1Char('`'))
                ++end;
            return end - i;
        };
        for (qsizetype i = 0; i < text.size();) {
            if (text.at(i) == QLatin1Char('\\')) {
                i += 2;
                continue;
            }
            if (text.at(i) != QLatin1Char('`')) {
                ++i;
                continue;
            }
            const qsizetype length = run_at(i);
            qsizetype close = i + length;
            bool closed = false;
            while (close < text.size()) {
                if (text.at(close) != QLatin1Char('`')) {
                    ++close;
                    continue;
                }
                const qsizetype other = run_at(close);
                if (other == length) {
                    closed = true;
                    break;
                }
                close += other;
            }
            if (closed) {
                spans.emplace_back(i, close + length);
                i = close + length;
            } else {
                i += length;
            }
        }
        return spans;
    }

    // An autolink ("<https://…>", "<name@host>") is a link, not raw HTML.
    static bool autolink_at(const QString &text, qsizetype at)
    {
        static const QRegularExpression autolink(QStringLiteral(
            R"(\G<(?:[A-Za-z][A-Za-z0-9+.\-]{1,31}:[^<>\x00-\x20]*|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~\-]+@[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?)*)>)"));
        return autolink
            .match(text, at, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption)
            .hasMatch();
    }

    // "<" where raw HTML could start: a tag, a closing tag, a comment, a declaration or a
    // processing instruction. A link's "<destination>" stays.
    static bool html_starts_at(const QString &text, qsizetype at)
    {
        if (at + 1 >= text.size()) return false;
        const QChar next = text.at(at + 1);
        const bool starts = (next.unicode() < 0x80 && next.isLetter()) || next == QLatin1Char('/') ||
                            next == QLatin1Char('!') || next == QLatin1Char('?');
        if (!starts || autolink_at(text, at)) return false;
        qsizetype before = at - 1;
        while (before >= 0 && (text.at(before) == QLatin1Char(' ') || text.at(before) == QLatin1Char('\n')))
            --before;
        const bool destination = before >= 1 && text.at(before - 1) == QLatin1Char(']') &&
                                 (text.at(before) == QLatin1Char('(') || text.at(before) == QLatin1Char(':'));
        return !destination;
    }

    // The closing bracket of the bracket opened at `open`, or -1 when another opens first or none
    // closes it.
    static qsizetype closing_bracket(const QString &text, qsizetype open, qsizetype limit)
    {
        for (qsizetype i = open + 1; i < limit; ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('\\')) {
                ++i;
            } else if (c == QLatin1Char('[')) {
                return -1;
            } else if (c == QLatin1Char(']')) {
                return i;
            }
        }
        return -1;
    }

    QString _rewrite(const QString &text) const
    {
        // Definitions at a paragraph's start, line by line, before the references.
        QStringList lines = text.split(QLatin1Char('\n'));
        if (!_labels.isEmpty()) {
            bool paragraph_start = true;
            for (QString &line : lines) {
                const QRegularExpressionMatch match = definition().match(line);
                const bool defines = paragraph_start && match.hasMatch() && _defined(match.captured(2));
                if (defines)
                    line = match.captured(1) + QLatin1Char('[') + _label(match.captured(2)) +
                           QStringLiteral("]:") + line.mid(match.capturedEnd(0));
                paragraph_start = defines;
            }
        }
        const QString source = lines.join(QLatin1Char('\n'));
        const auto spans = code_spans(source);
        QString out;
        out.reserve(source.size() + 16);
        size_t span = 0;
        // The start of the line holds a definition already renamed: its label is skipped.
        for (qsizetype i = 0; i < source.size();) {
            if (span < spans.size() && i == spans[span].first) {
                out += QStringView(source).mid(i, spans[span].second - i);
                i = spans[span].second;
                ++span;
                continue;
            }
            const qsizetype limit = span < spans.size() ? spans[span].first : source.size();
            const QChar c = source.at(i);
            if (c == QLatin1Char('\\')) {
                out += QStringView(source).mid(i, qMin<qsizetype>(2, limit - i));
                i += 2;
                continue;
            }
            if (c == QLatin1Char('<') && html_starts_at(source, i)) {
                out += QStringLiteral("\\<");
                ++i;
                continue;
            }
            if (c == QLatin1Char('[') && !_labels.isEmpty()) {
                const qsizetype close = closing_bracket(source, i, limit);
                if (close > 0) {
                    const QString inner = source.mid(i + 1, close - i - 1);
                    const QChar after = close + 1 < limit ? source.at(close + 1) : QChar();
                    if (after == QLatin1Char('[')) {
                        const qsizetype end = closing_bracket(source, close + 1, limit);
                        if (end > 0) {
                            const QString label = source.mid(close + 2, end - close - 2);
                            const QString used = label.trimmed().isEmpty() ? inner : label;
                            if (_defined(used)) {
                                out += QLatin1Char('[') + inner + QStringLiteral("][") + _label(used) +
                                       QLatin1Char(']');
                                i = end + 1;
                                continue;
                            }
                        }
                    } else if (after != QLatin1Char('(') && after != QLatin1Char(':') && _defined(inner)) {
                        // A shortcut reference keeps its text and names the label after it.
                        out += QLatin1Char('[') + inner + QStringLiteral("][") + _label(inner) +
                               QLatin1Char(']');
                        i = close + 1;
                        continue;
                    }
                }
            }
            out += c;
            ++i;
        }
        return out;
    }

    int _number;
    QStringList _lines;
    std::vector<Kind> _kinds;
    QSet<QString> _labels; // of this message's definitions, as CommonMark matches them
};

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
        parts.append(markdown_quote(PortableMessage(session.topic, 0).text()));
    }
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages.at(i);
        parts.append(message_heading(message, i));
        if (!message.content.isEmpty())
            parts.append(markdown_quote(PortableMessage(message.content, int(i) + 1).text()));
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
