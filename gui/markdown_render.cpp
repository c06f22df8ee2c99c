#include "gui/markdown_render.h"

#include <QList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextTable>
#include <algorithm>

namespace {

constexpr auto FEATURES =
    QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML);

// A picture or a link as the reader made it, to be drawn again as a plain link.
struct Retouch
{
    int position;
    int length;
    QTextCharFormat format;
    QString text; // replaces the picture; empty for a link, which keeps its text
};

// After a code block the reader starts a table's first header cell with an empty paragraph and
// leaves its text plain: the cell gets back its one paragraph, in the header's weight.
void mend_first_header_cells(QTextDocument &document)
{
    const QList<QTextFrame *> frames = document.rootFrame()->childFrames();
    for (QTextFrame *frame : frames) {
        auto *table = qobject_cast<QTextTable *>(frame);
        if (!table || table->rows() == 0 || table->columns() == 0) continue;
        const QTextTableCell cell = table->cellAt(0, 0);
        const QTextBlock first = cell.firstCursorPosition().block();
        if (!first.text().isEmpty() || first == cell.lastCursorPosition().block()) continue;
        QTextCharFormat weight;
        weight.setFontWeight(first.charFormat().fontWeight());
        QTextCursor join(first);
        join.deleteChar();
        const QTextTableCell mended = table->cellAt(0, 0);
        QTextCursor text = mended.firstCursorPosition();
        text.setPosition(mended.lastCursorPosition().position(), QTextCursor::KeepAnchor);
        text.mergeCharFormat(weight);
    }
}

void retouch_links_and_pictures(QTextDocument &document)
{
    QList<Retouch> changes;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const bool code = block.blockFormat().hasProperty(QTextFormat::BlockCodeFence) ||
                          block.blockFormat().nonBreakableLines();
        for (auto part = block.begin(); !part.atEnd(); ++part) {
            const QTextFragment fragment = part.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (code && !format.fontFixedPitch()) {
                // The reader names the monospace family only; asking for fixed pitch as well
                // finds one where that family name is unknown.
                format.setFontFixedPitch(true);
                changes.append({fragment.position(), fragment.length(), format, QString()});
            } else if (format.isImageFormat()) {
                const QString source = format.stringProperty(QTextFormat::ImageName);
                QString text = format.stringProperty(QTextFormat::ImageAltText);
                if (text.isEmpty()) text = source;
                QTextCharFormat link;
                link.setAnchor(true);
                link.setAnchorHref(source);
                link.setFontUnderline(true);
                // One object character per picture.
                for (int i = 0; i < fragment.length(); ++i)
                    changes.append(
                        {fragment.position() + i, 1, link, text.isEmpty() ? QStringLiteral("?") : text});
            } else if (format.isAnchor()) {
                // The palette's link blue is unreadable on the dark themes; the underline marks the link.
                format.clearForeground();
                format.setFontUnderline(true);
                changes.append({fragment.position(), fragment.length(), format, QString()});
            }
        }
    }
    QTextCursor edit(&document);
    // From the end, so the positions still to be changed stay where they are.
    std::for_each(changes.crbegin(), changes.crend(), [&edit](const Retouch &change) {
        edit.setPosition(change.position);
        edit.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        if (change.text.isEmpty())
            edit.setCharFormat(change.format);
        else
            edit.insertText(change.text, change.format);
    });
}

bool blank_line(QStringView line)
{
    return std::all_of(line.begin(), line.end(), [](QChar ch) { return ch == u' ' || ch == u'\t'; });
}

qsizetype leading_spaces(QStringView line)
{
    qsizetype count = 0;
    while (count < line.size() && line.at(count) == u' ')
        ++count;
    return count;
}

// A bullet or an ordered list marker: "-", "+", "*" or up to nine digits with "." or ")",
// followed by white space or the line's end. Thematic breaks ("* * *", "---") count too: they
// are never taken for a safe start, which is only ever cautious.
bool list_marker(QStringView line)
{
    auto ends_marker = [&line](qsizetype at) {
        return at >= line.size() || line.at(at) == u' ' || line.at(at) == u'\t';
    };
    if (line.isEmpty()) return false;
    const QChar first = line.at(0);
    // "-" and "*" also begin thematic breaks and setext underlines.
    if (first == u'-' || first == u'*') return true;
    if (first == u'+') return ends_marker(1);
    qsizetype digits = 0;
    while (digits < line.size() && digits < 10 && line.at(digits).isDigit())
        ++digits;
    if (digits == 0 || digits > 9 || digits >= line.size()) return false;
    return (line.at(digits) == u'.' || line.at(digits) == u')') && ends_marker(digits + 1);
}

// An opening or closing code fence: up to three spaces, then three or more "`" or "~".
struct Fence
{
    QChar mark;
    qsizetype length = 0;
};

Fence fence_of(QStringView line)
{
    const qsizetype indent = leading_spaces(line);
    if (indent > 3 || indent >= line.size()) return {};
    const QChar mark = line.at(indent);
    if (mark != u'`' && mark != u'~') return {};
    qsizetype end = indent;
    while (end < line.size() && line.at(end) == mark)
        ++end;
    if (end - indent < 3) return {};
    // A backtick fence's info text holds no backtick.
    if (mark == u'`' && line.mid(end).contains(u'`')) return {};
    return {mark, end - indent};
}

bool closes(const Fence &open, QStringView line)
{
    const Fence fence = fence_of(line);
    if (fence.mark != open.mark || fence.length < open.length) return false;
    const qsizetype indent = leading_spaces(line);
    return blank_line(line.mid(indent + fence.length));
}

} // namespace

QTextDocumentFragment markdown_fragment(QStringView text)
{
    QTextDocument document;
    document.setUndoRedoEnabled(false);
    {
        // Inside an edit block the reader's cursor does not lay out each line it inserts, which
        // makes reading several times faster.
        QTextCursor edit(&document);
        edit.beginEditBlock();
        document.setMarkdown(text.toString(), FEATURES);
        edit.endEditBlock();
    }
    mend_first_header_cells(document);
    retouch_links_and_pictures(document);
    const QTextBlock first = document.begin();
    QTextCursor lead(&document);
    lead.insertBlock(first.blockFormat(), first.charFormat());
    lead.setPosition(0);
    lead.setBlockFormat(QTextBlockFormat());
    lead.setBlockCharFormat(QTextCharFormat());
    return QTextDocumentFragment(&document);
}

void append_markdown(QTextCursor &cursor, QStringView text)
{
    cursor.movePosition(QTextCursor::End);
    cursor.insertFragment(markdown_fragment(text));
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
}

qsizetype stable_markdown_length(QStringView text)
{
    qsizetype stable = 0;
    Fence open;
    bool after_blank = false;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) break;
        QStringView line = text.mid(start, end - start);
        if (line.endsWith(u'\r')) line.chop(1);
        if (open.length > 0) {
            if (closes(open, line)) open = {};
            after_blank = false;
        } else if (blank_line(line)) {
            after_blank = true;
        } else {
            if (after_blank && line.at(0) != u' ' && line.at(0) != u'\t' && !list_marker(line))
                stable = start;
            open = fence_of(line);
            after_blank = false;
        }
        start = end + 1;
    }
    return stable;
}

bool opens_in_browser(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"mailto");
}

MarkdownStream::MarkdownStream(QObject *parent) : QObject(parent)
{
    _timer.setSingleShot(true);
    _timer.setInterval(INTERVAL_MS);
    connect(&_timer, &QTimer::timeout, this, &MarkdownStream::flush);
}

void MarkdownStream::start(QTextDocument *document)
{
    finish();
    _document = document;
    _text.clear();
    _stable = 0;
    _dirty = false;
    _tail = QTextCursor(document);
    _tail.movePosition(QTextCursor::End);
    if (_tail.position() > 0 && document->characterAt(_tail.position() - 1) == QChar::LineSeparator)
        _tail.deletePreviousChar();
    // Text drawn at the tail goes after it; the tail stays where the part drawn again starts.
    _tail.setKeepPositionOnInsert(true);
}

void MarkdownStream::add(const QString &piece)
{
    if (!active()) return;
    _text += piece;
    _dirty = true;
    if (!_timer.isActive()) _timer.start();
}

void MarkdownStream::flush()
{
    _timer.stop();
    if (!_dirty || !active()) return;
    _dirty = false;
    QTextCursor edit(_document);
    edit.beginEditBlock();
    edit.setPosition(_tail.position());
    edit.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    edit.removeSelectedText();
    const QStringView rest = QStringView(_text).mid(_stable);
    const qsizetype stable = stable_markdown_length(rest);
    if (stable > 0) {
        edit.insertFragment(markdown_fragment(rest.left(stable)));
        _stable += stable;
        _tail.setPosition(edit.position());
    }
    edit.insertFragment(markdown_fragment(rest.mid(stable)));
    edit.endEditBlock();
    emit drawn();
}

void MarkdownStream::cancel()
{
    _timer.stop();
    _document.clear();
    _tail = QTextCursor();
    _dirty = false;
}

void MarkdownStream::finish()
{
    if (!active()) return;
    flush();
    QTextCursor end(_document);
    end.movePosition(QTextCursor::End);
    end.insertBlock(QTextBlockFormat(), QTextCharFormat());
    _document.clear();
    _tail = QTextCursor();
    emit drawn();
}
