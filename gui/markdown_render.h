#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>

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

// How much of a reply streamed so far no later text can change: up to the start of its last line
// that begins a new top-level block after a blank line, outside fenced code, and is neither
// indented nor a list item (which could continue a list above). 0 when there is no such line.
// Only complete lines (ended by a line feed) count.
qsizetype stable_markdown_length(QStringView text);

// Web and mail links open in the browser; a file, a relative path or a script never does.
bool opens_in_browser(const QUrl &url);

// One reply streamed as Markdown into the end of a document. The part that no later text can
// change is drawn once; the rest is drawn again, at most every interval, as pieces come in, so a
// long reply costs the window a short draw per interval instead of a long one per piece.
class MarkdownStream : public QObject
{
    Q_OBJECT

public:
    static constexpr int INTERVAL_MS = 40;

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
    // Stands where the part that is drawn again starts.
    QTextCursor _tail;
    QString _text;
    qsizetype _stable = 0;
    bool _dirty = false;
    QTimer _timer;
};
