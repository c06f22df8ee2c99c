#pragma once

#include <QString>
#include <QTextBrowser>

// The live view of the current session: a whole session drawn at once, or one run's turns as they
// stream in (a header per turn, then its pieces). Owns its document; the window only forwards the
// worker's signals and the session to draw.
class ConversationView : public QTextBrowser
{
    Q_OBJECT

public:
    explicit ConversationView(QWidget *parent = nullptr);

    // The view's escaping of a text: &, < and > only; quotation marks stay as they are.
    static QString escape(const QString &text);

    // Replaces the whole view with a session's HTML (empty: an empty view) and shows its end.
    void show_session_html(const QString &html);
    // A turn's header: the model's name in bold and a grey "generating…" line.
    void begin_turn(const QString &model);
    // One streamed piece, at the end of the view, kept in sight.
    void append_piece(const QString &text);

private:
    void _move_cursor_to_end();
};
