#pragma once

#include "core/server/ollama_client.h"
#include "workers/judge.h"

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>

class MarkdownStream;
class MarkdownWriter;

// The live view of the current session: a whole session drawn at once, or one run's turns as they
// stream in (a header per turn, then its pieces). Owns its document; the window only forwards the
// worker's signals and the session to draw.
class ConversationView : public QTextBrowser
{
    Q_OBJECT
    // The grey of times, "generating…", thinking and figures lines: the style sheet sets one that
    // reads at 4.5:1 on its theme's view (qproperty-note_color). The HTML of a session keeps its
    // own grey (NOTE_GREY); the view draws it in this one.
    Q_PROPERTY(QColor note_color READ note_color WRITE set_note_color)

public:
    static const QColor NOTE_GREY;
    QColor note_color() const { return _note_color; }
    // Lines already shown take the new grey too.
    void set_note_color(const QColor &color);

    // One message as the view draws it.
    struct Block
    {
        QString accent;
        QString speaker;
        QString timestamp;
        QString content;
    };

    explicit ConversationView(QWidget *parent = nullptr);

    // The view's escaping of a text: &, < and > only; quotation marks stay as they are.
    static QString escape(const QString &text);
    // A message's HTML block: a bordered box with the speaker, the time and the escaped content.
    static QString block_html(const Block &block);

    // Replaces the whole view with a session's HTML (empty: an empty view) and shows its end.
    void show_session_html(const QString &html);
    // The same document as show_session_html of the blocks' HTML joined, built straight from the
    // texts instead of parsing the HTML. A large session's end is shown once it is laid out,
    // which happens in steps between other events (at once when the view is used meanwhile).
    void show_session(const QList<Block> &blocks);
    // The grey line under a turn's heading until its first piece arrives.
    static constexpr QStringView PLACEHOLDER = u"generating…";
    // A turn's header: the model's name in bold and the grey placeholder line, which the reply's
    // first piece replaces; a turn without a reply keeps it above the line that says why.
    void begin_turn(const QString &model);
    // A turn that ends before its first piece (a stop, an error): its placeholder line says so
    // instead of still promising a reply. Nothing when the turn has shown a piece.
    void end_turn_without_reply(const QString &why);
    // The turn starts again (on another server): what it had shown goes, its header comes back
    // with a grey line saying why.
    void restart_turn(const QString &model, const QString &notice);
    // One streamed piece, at the end of the view, kept in sight.
    void append_piece(const QString &text);
    // One message's block (as a full drawing makes it) after everything shown, kept in sight.
    void append_block(const QString &html);
    // The same for a message, drawn rendered or not as show_session draws it.
    void append_message(const Block &block);

    // Messages' texts drawn as Markdown (gui/markdown_render) instead of as typed; applies to what
    // is drawn from then on. A drawn session shows its last messages rendered at once and the
    // others in steps between events, the last first; a streamed reply is drawn again as it grows.
    void set_rendered(bool rendered) { _rendered = rendered; }
    bool rendered() const { return _rendered; }
    // Message texts of the last drawing still waiting to be drawn as Markdown.
    bool rendering() const { return !_pending_bodies.isEmpty(); }
    // Opens a link the user clicked, if it is a web or mail link; tests put in their own.
    std::function<void(const QUrl &)> open_url;
    // What the view says of a link under the mouse, before it is followed: the address it goes to,
    // written out so that no look-alike letter hides it, and whether a click opens it. Empty for
    // no link.
    static QString link_tip(const QUrl &url);

signals:
    // The mouse went onto a link (its link_tip) or off it (empty); the view's tool tip shows the
    // same. For a status line.
    void link_hovered(const QString &tip);

public:
    // A model that thinks before it replies: one grey line under its header, "{model} is thinking…
    // 12 s", rewritten while it lasts (never a line per piece), then "{model} thought for 12 s".
    void begin_thinking(const QString &model);
    void end_thinking();
    // The grey line of a turn's figures, after its reply.
    void show_turn_figures(const TurnFigures &figures);
    // A block saying that the model no longer sees the start of the conversation.
    void show_context_warning(const QString &model, qint64 needed_tokens, qint64 context_length);

    // A grey line of its own after everything shown (the judge's fallback, a conclusion that failed).
    void show_note(const QString &text);
    // One grey line per judged round: the verdict or why there is none, then the answer's figures.
    void show_judged_round(const JudgedRound &round);
    static QString judged_round_line(const JudgedRound &round);

    static QString figures_text(const TurnFigures &figures);
    static QString context_warning_text(const QString &model, qint64 needed_tokens, qint64 context_length);
    static QString thinking_text(const QString &model, qint64 seconds, bool finished);

    // Joins the paragraph being streamed back into one block (see append_piece): the document is
    // then exactly what inserting the pieces one by one gives. For the end of a turn and before
    // the text is copied.
    void settle();

private:
    void _move_cursor_to_end();
    bool _build_session(const QList<Block> &blocks);
    // A long paragraph being streamed is cut into blocks where its lines wrap anyway, so a new
    // piece lays out only the last line or so instead of the whole paragraph. The cursors stand
    // before each block separator put in.
    void _cut_long_paragraph(QTextCursor &end);
    QList<QTextCursor> _cuts;

    bool _rendered = false;
    MarkdownStream *_stream = nullptr;
    void _show_rendered_session(const QList<Block> &blocks);
    // A message text of a drawing still shown as typed: its range (from the break before it), and
    // what it shows, so a text that was cleared or changed meanwhile is left alone.
    struct PendingBody
    {
        QTextCursor range;
        QString shown;
        QString content;
        // Draws a long text in parts; set once its first part is drawn.
        std::shared_ptr<MarkdownWriter> writer;
    };
    QList<PendingBody> _pending_bodies; // the last message first
    // Draws pending texts as Markdown, the first at least, for up to the budget.
    void _render_bodies(QTextDocument *target, qint64 budget_ns);
    void _render_step(quint64 drawing);

    // A drawn session still being laid out: up to which position, and which drawing it is.
    void _layout_step(quint64 drawing);
    // Runs a step of a drawing after the events waiting meanwhile.
    void _next_step(const std::function<void()> &step);
    void _finish_layout();
    // What is added after a drawing or a stream goes after its laid-out, joined end.
    void _before_append();
    bool _layout_pending = false;
    bool _end_after_layout = true; // whether the end is shown when the layout is done
    int _laid_out_to = 0;
    int _relayout_from = -1; // the first position drawn rendered since the drawing was laid out
    quint64 _drawing = 0;

    // Appends a grey line of its own and returns a cursor that selects its text.
    QTextCursor _append_grey_line(const QString &text);
    void _show_thinking_seconds();

    int _turn_start = -1; // where the header of the turn being streamed begins
    // Selects the placeholder of the turn being streamed until its first piece.
    QTextCursor _placeholder;
    void _drop_placeholder();
    QTimer _thinking_timer;
    QElapsedTimer _thinking_clock;
    QString _thinking_model;
    QTextCursor _thinking_line; // selects the thinking line's text while it is counted
    QString _thinking_shown;

    QColor _note_color = NOTE_GREY;
    // A session's HTML with its grey made the view's.
    QString _with_note_color(const QString &html) const;
};
