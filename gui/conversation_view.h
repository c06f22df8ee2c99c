#pragma once

#include "core/ollama_client.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>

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
    // One message's block (as a full drawing makes it) after everything shown, kept in sight.
    void append_block(const QString &html);

    // A model that thinks before it replies: one grey line under its header, "{model} is thinking…
    // 12 s", rewritten while it lasts (never a line per piece), then "{model} thought for 12 s".
    void begin_thinking(const QString &model);
    void end_thinking();
    // The grey line of a turn's figures, after its reply.
    void show_turn_figures(const TurnFigures &figures);
    // A block saying that the model no longer sees the start of the conversation.
    void show_context_warning(const QString &model, qint64 needed_tokens, qint64 context_length);

    static QString figures_text(const TurnFigures &figures);
    static QString context_warning_text(const QString &model, qint64 needed_tokens, qint64 context_length);
    static QString thinking_text(const QString &model, qint64 seconds, bool finished);

private:
    void _move_cursor_to_end();
    // Appends a grey line of its own and returns a cursor that selects its text.
    QTextCursor _append_grey_line(const QString &text);
    void _show_thinking_seconds();

    QTimer _thinking_timer;
    QElapsedTimer _thinking_clock;
    QString _thinking_model;
    QTextCursor _thinking_line; // selects the thinking line's text while it is counted
    QString _thinking_shown;
};
