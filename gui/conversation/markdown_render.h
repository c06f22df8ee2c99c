#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextList>
#include <QTextTable>
#include <QTimer>
#include <QUrl>
#include <limits>

// Replies drawn as Markdown in the live view.

// A text read as Markdown: CommonMark with GitHub's tables, strike-through and bare links; raw
// HTML stays text and is never interpreted. Images become links to them, so the view never loads
// a file or an address that a reply names; links are underlined in the text's own colour and code
// is set in the monospace face, so everything reads in every theme. The fragment starts with an
// empty block: inserted at the end of a block, it leaves that block as it was and its own first
// block keeps its format (a heading, a list item).
QTextDocumentFragment markdown_fragment(QStringView text);

// Appends a text as Markdown after the document's last block, then an empty plain block for
// whatever comes next (so nothing is added inside a code block or a table). The cursor ends in
// that block.
void append_markdown(QTextCursor &cursor, QStringView text);

// What the text after a cut continues: fenced code (drawn under its opening fence line), a
// table's rows (drawn under its header and delimiter lines, then moved into the table above) or
// a list's items (moved into the list above). Nothing for a block of its own.
struct MarkdownContext
{
    enum class Kind { None, Code, Table, List };
    Kind kind = Kind::None;
    QString prefix; // Code: the opening fence line; Table: the header and delimiter lines; with line feeds
    QChar marker;   // List: "-", "+" or "*", or the "." or ")" of a numbered list
    bool operator==(const MarkdownContext &) const = default;
};

// A place in a reply where it can be cut: what comes before no later text can change, and what
// comes after can be drawn on its own in its context.
struct MarkdownCut
{
    qsizetype length = 0; // of the text before the cut; 0 when there is no cut
    MarkdownContext context;
};

// The last cut among the complete lines (ended by a line feed) of a text that starts in the given
// context, within its first `limit` characters, or the first one after them when there is none
// within. A cut lies before a line that begins a new top-level block after a blank line (outside
// fenced code, neither indented nor a list item), before every line of top-level fenced code and
// every row of a top-level table, and before each item of a top-level list that goes on. Given a
// limit, a cut after more than a few dozen rows of a table counts as past it too.
MarkdownCut markdown_cut(QStringView text, const MarkdownContext &from = {},
                         qsizetype limit = std::numeric_limits<qsizetype>::max());

// The link reference definitions of a text ("[label]: address"), outside fenced code: each as
// its own line, to go before a part of the text that is drawn on its own.
QStringList reference_definitions(QStringView text);

// One Markdown text drawn into a document in parts, each part once, so that a long text costs a
// short draw per part however long its code block, table or list; the parts join as the whole
// text drawn at once shows them. Links whose definitions come later become links when they come.
class MarkdownWriter
{
public:
    // A numbered list drawn in parts joins the toolkit's list up to this many items; later items
    // carry their numbers as text (numbered_item), drawn where the list draws its numbers: one
    // item more in a list has the toolkit lay out all of the list again.
    static constexpr int LIST_SEGMENT_ITEMS = 100;
    // A table drawn in parts grows by parts of this many rows at most, each a table of its own:
    // the toolkit lays a table out whole after each change of it.
    static constexpr int TABLE_SEGMENT_ROWS = 40;
    // The block property of such an item: its number.
    static constexpr int NUMBER_PROPERTY = QTextFormat::UserProperty + 0x7a2;

    // Draws at the cursor's position, the end of a block. The definitions (of a whole text known
    // in advance) go with every part.
    void start(const QTextCursor &at, const QStringList &definitions = {});
    QTextDocument *document() const { return _tail.document(); }
    // Where the drawing starts.
    int start_position() const { return _start.position(); }

    // Draws the parts of the text (all of it so far) after what is drawn, up to its last cut, or
    // only up to the first cut after `limit` more characters. A complete text is drawn to its
    // end. True when nothing of the text is left to draw but a tail.
    bool draw(QStringView text, bool complete, qsizetype limit = std::numeric_limits<qsizetype>::max());
    // Draws what comes after the last cut for now: the next draw or draw_tail removes it first.
    void draw_tail(QStringView text);
    void remove_tail();

private:
    // Draws a part in its context and joins it to what is above; returns where it ends.
    int _draw_part(QStringView part, const MarkdownContext &context, bool tail);
    void _join_table(const QTextCursor &start, const QTextCursor &end, bool tail);
    void _join_list(const QTextCursor &start, const QTextCursor &end, QChar marker, bool tail);
    void _share_columns(QTextTable *next);
    void _remember_containers(int start, int end);
    void _learn_definitions(QStringView part, const MarkdownContext &context, int drawn_before);

    QTextCursor _start; // where the text starts
    QTextCursor _tail;  // where the part drawn for good ends and the tail starts
    QTextCursor _tail_end;
    bool _has_tail = false;
    qsizetype _stable = 0;
    MarkdownContext _context; // of the text after _stable
    QStringList _definitions;
    QStringList _labels; // of _definitions, folded
    QPointer<QTextList> _list;
    int _numbered = 0; // items of _list's list drawn after it, their numbers as text
    QPointer<QTextTable> _table;
    QList<QTextLength> _columns; // of a table drawn as several, once it is
};

// A list item of a numbered list made a paragraph that shows its number as text, where the
// toolkit draws a list's numbers: for a list that has grown long.
void number_item(const QTextBlock &item, const QString &number);

// Web and mail links open in the browser; a file, a relative path or a script never does.
bool opens_in_browser(const QUrl &url);

// One reply streamed as Markdown into the end of a document. The parts that no later text can
// change are drawn once (MarkdownWriter); the rest, at most a list item or a line, is drawn again,
// at most every interval, as pieces come in, so a long reply costs the window a short draw per
// interval instead of a long one per piece, however long its code block, table or list.
class MarkdownStream : public QObject
{
    Q_OBJECT

public:
    static constexpr int INTERVAL_MS = 40;
    // Characters that come in before the interval is over are drawn at once once there are this
    // many: a draw costs about as much as the text it draws.
    static constexpr qsizetype DRAW_AT_MOST = 4000;

    explicit MarkdownStream(QObject *parent = nullptr);

    // Starts a reply at the end of the document; a line break ending the document goes, as the
    // reply starts a block of its own.
    void start(QTextDocument *document);
    bool active() const { return !_document.isNull(); }
    void add(const QString &piece);
    // Draws what came in and is not drawn yet.
    void flush();
    // Draws the rest and ends the reply with an empty plain block for what follows.
    void finish();
    // Forgets the reply without drawing anything (the document is about to be replaced).
    void cancel();
    // The reply's text so far.
    QString text() const { return _text; }

signals:
    // The document changed at its end.
    void drawn();

private:
    QPointer<QTextDocument> _document;
    MarkdownWriter _writer;
    QString _text;
    qsizetype _flushed_at = 0; // the text's length at the last draw
    bool _dirty = false;
    QTimer _timer;
};
