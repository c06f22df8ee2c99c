#include "gui/conversation_view.h"

#include <QLocale>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>

ConversationView::ConversationView(QWidget *parent) : QTextBrowser(parent)
{
    setOpenExternalLinks(true);
    // The view is read-only and grows by one piece at a time: an undo record per piece would
    // only cost time and memory.
    setUndoRedoEnabled(false);
}

QString ConversationView::escape(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    escaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    escaped.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return escaped;
}

void ConversationView::_move_cursor_to_end()
{
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
}

void ConversationView::show_session_html(const QString &html)
{
    clear();
    if (html.isEmpty()) return;
    setHtml(html);
    _move_cursor_to_end();
}

void ConversationView::begin_turn(const QString &model)
{
    _move_cursor_to_end();
    insertHtml(QStringLiteral("<br><br><b>%1</b><br><span style=\"color:#7f8a9b;\">generating…</span><br>")
                   .arg(escape(model)));
    _move_cursor_to_end();
}

void ConversationView::append_piece(const QString &text)
{
    _move_cursor_to_end();
    insertPlainText(text);
    ensureCursorVisible();
}

namespace {

// The grey of the turn header's "generating…" line.
const QColor NOTE_GREY(0x7f, 0x8a, 0x9b);

QTextCharFormat grey_format()
{
    QTextCharFormat grey;
    grey.setForeground(NOTE_GREY);
    return grey;
}

QString thousands(qint64 number)
{
    return QLocale(QLocale::English).toString(number);
}

} // namespace

QString ConversationView::thinking_text(const QString &model, qint64 seconds, bool finished)
{
    return finished ? QStringLiteral("%1 thought for %2 s").arg(model).arg(seconds)
                    : QStringLiteral("%1 is thinking… %2 s").arg(model).arg(seconds);
}

QString ConversationView::figures_text(const TurnFigures &figures)
{
    QStringList parts;
    parts.append(figures.eval_count == 1 ? QStringLiteral("1 token")
                                         : QStringLiteral("%1 tokens").arg(thousands(figures.eval_count)));
    if (figures.eval_count > 0 && figures.eval_duration > 0)
        parts.append(QStringLiteral("%1 tokens/s")
                         .arg(double(figures.eval_count) * 1e9 / double(figures.eval_duration), 0, 'f', 1));
    if (figures.load_duration > 1'000'000'000)
        parts.append(
            QStringLiteral("model loaded in %1 s").arg(double(figures.load_duration) / 1e9, 0, 'f', 1));
    if (figures.done_reason == QLatin1String("length"))
        parts.append(QStringLiteral("cut at the length limit"));
    return parts.join(QStringLiteral(" · "));
}

QString ConversationView::context_warning_text(const QString &model, qint64 needed_tokens,
                                               qint64 context_length)
{
    const QString start =
        QStringLiteral("%1 will not see the start of the conversation, its topic included").arg(model);
    if (context_length <= 0)
        return start +
               QStringLiteral(": the conversation needs about %1 tokens, and the server did not say how "
                              "many the model can hold.")
                   .arg(thousands(needed_tokens));
    return start + QStringLiteral(": the conversation needs about %1 tokens, and the model holds %2.")
                       .arg(thousands(needed_tokens), thousands(context_length));
}

QTextCursor ConversationView::_append_grey_line(const QString &text)
{
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    const int start = cursor.position();
    cursor.insertText(text, grey_format());
    const int end = cursor.position();
    // The line ends in a plain line break, so the reply that follows keeps the view's own colour.
    cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    ensureCursorVisible();
    return cursor;
}

void ConversationView::begin_thinking(const QString &model)
{
    end_thinking();
    _thinking_model = model;
    _thinking_shown = thinking_text(model, 0, false);
    _thinking_line = _append_grey_line(_thinking_shown);
    _thinking_clock.start();
    if (!_thinking_timer.isActive()) {
        // Twice a second, so the shown seconds never lag a whole second behind.
        _thinking_timer.setInterval(500);
        connect(&_thinking_timer, &QTimer::timeout, this, &ConversationView::_show_thinking_seconds,
                Qt::UniqueConnection);
    }
    _thinking_timer.start();
}

void ConversationView::end_thinking()
{
    if (!_thinking_timer.isActive()) return;
    _thinking_timer.stop();
    const QString final_text = thinking_text(_thinking_model, _thinking_clock.elapsed() / 1000, true);
    // The view may have been cleared or redrawn meanwhile; then the line is gone and stays so.
    if (_thinking_line.selectedText() == _thinking_shown)
        _thinking_line.insertText(final_text, grey_format());
    _thinking_line = QTextCursor();
}

void ConversationView::_show_thinking_seconds()
{
    const QString shown = thinking_text(_thinking_model, _thinking_clock.elapsed() / 1000, false);
    if (shown == _thinking_shown) return;
    if (_thinking_line.selectedText() != _thinking_shown) {
        _thinking_timer.stop();
        return;
    }
    const int start = _thinking_line.selectionStart();
    _thinking_line.insertText(shown, grey_format());
    _thinking_line.setPosition(start);
    _thinking_line.setPosition(start + int(shown.size()), QTextCursor::KeepAnchor);
    _thinking_shown = shown;
}

void ConversationView::show_turn_figures(const TurnFigures &figures)
{
    // The reply's pieces are all in the view by now: its figures come after its last line.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!cursor.atBlockStart() && document()->characterAt(cursor.position() - 1) != QChar::LineSeparator)
        cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    _append_grey_line(figures_text(figures));
}

void ConversationView::show_context_warning(const QString &model, qint64 needed_tokens, qint64 context_length)
{
    // In the view's own text colour, so it reads well in every theme.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("⚠ ") + context_warning_text(model, needed_tokens, context_length),
                      bold);
    cursor.insertText(QString(QChar::LineSeparator), QTextCharFormat());
    ensureCursorVisible();
}

void ConversationView::append_block(const QString &html)
{
    _move_cursor_to_end();
    QTextCursor cursor = textCursor();
    // A block of its own, not glued to the end of the last streamed line, and as far from the
    // block before as the blocks of a full drawing are.
    if (!document()->isEmpty()) {
        QTextBlockFormat spaced;
        spaced.setTopMargin(12);
        cursor.insertBlock(spaced, QTextCharFormat());
    }
    cursor.insertHtml(html);
    setTextCursor(cursor);
    ensureCursorVisible();
}
