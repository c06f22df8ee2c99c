/*
 * Writes at the end of a text browser's document: a session replaces it whole, while a turn's
 * header and pieces are added to it.
 */
#include "gui/conversation_view.h"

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
    // The ampersand goes first: "<" becomes "&lt;", and a later pass over "&" would turn that into
    // "&amp;lt;".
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
    // Insertion happens at the view's cursor, which a click may have moved into older text.
    _move_cursor_to_end();
    insertHtml(QStringLiteral("<br><br><b>%1</b><br><span style=\"color:#7f8a9b;\">generating…</span><br>")
                   .arg(escape(model)));
    _move_cursor_to_end();
}

void ConversationView::append_piece(const QString &text)
{
    _move_cursor_to_end();
    // Inserted as plain text, so markup in a piece shows as typed.
    insertPlainText(text);
    ensureCursorVisible();
}
