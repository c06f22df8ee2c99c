#include "gui/conversation/markdown_render.h"

#include <QFontMetricsF>
#include <QList>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextTable>
#include <algorithm>
#include <numeric>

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

namespace {

// A list item's marker at the start of a line: the bullet, or the delimiter of a number; null
// when the line is no list item (a thematic break such as "- - -" is none).
QChar item_marker(QStringView line)
{
    static const QRegularExpression rule(QStringLiteral(R"(^ {0,3}([-*_])[ \t]*(?:\1[ \t]*){2,}$)"));
    if (line.isEmpty()) return {};
    const auto ends_marker = [&line](qsizetype at) {
        return at >= line.size() || line.at(at) == u' ' || line.at(at) == u'\t';
    };
    const QChar first = line.at(0);
    if (first == u'-' || first == u'*' || first == u'+') {
        if (!ends_marker(1) || rule.match(line).hasMatch()) return {};
        return first;
    }
    qsizetype digits = 0;
    while (digits < line.size() && digits < 10 && line.at(digits).isDigit())
        ++digits;
    if (digits == 0 || digits > 9 || digits >= line.size()) return {};
    const QChar delimiter = line.at(digits);
    return (delimiter == u'.' || delimiter == u')') && ends_marker(digits + 1) ? delimiter : QChar();
}

// The cells of a table line: the text between its pipes, without a leading and a trailing one.
qsizetype table_cells(QStringView line)
{
    QStringView text = line.trimmed();
    if (text.startsWith(u'|')) text = text.mid(1);
    if (text.endsWith(u'|') && !text.endsWith(QStringLiteral("\\|"))) text.chop(1);
    qsizetype cells = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'\\')
            ++i;
        else if (text.at(i) == u'|')
            ++cells;
    }
    return cells;
}

bool delimiter_row(QStringView line)
{
    static const QRegularExpression row(
        QStringLiteral(R"(^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$)"));
    return line.contains(u'|') || line.contains(u'-') ? row.match(line).hasMatch() : false;
}

// A line that starts a block of another kind and so ends a table above it.
bool starts_other_block(QStringView line)
{
    const QStringView text = line.trimmed();
    return text.startsWith(u'#') || text.startsWith(u'>') || fence_of(line).length > 0 ||
           !item_marker(line).isNull() || leading_spaces(line) >= 4;
}

const QRegularExpression &definition_pattern()
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^ {0,3}\[((?:[^\[\]\\]|\\.){1,999})\]:[ \t]*(?:<([^<>\n]*)>|(\S+)))"));
    return pattern;
}

} // namespace

MarkdownCut markdown_cut(QStringView text, const MarkdownContext &from, qsizetype limit)
{
    MarkdownCut best;
    bool past_limit = false;
    // A table's rows cost far more to draw than their characters say: given a limit, a part holds
    // as many rows at most as a streamed table's part.
    const bool limited = limit < std::numeric_limits<qsizetype>::max();
    qsizetype table_rows = 0;
    const auto candidate = [&](qsizetype at, const MarkdownContext &context) {
        if (at <= 0 || past_limit) return;
        const bool over = at > limit || (limited && table_rows > MarkdownWriter::TABLE_SEGMENT_ROWS);
        if (over && best.length > 0) {
            past_limit = true;
            return;
        }
        best = {at, context};
        if (over) past_limit = true;
    };

    Fence open;
    QString fence_line;
    bool fence_top = false; // the fence opened at the top level, so its lines are cuts
    if (from.kind == MarkdownContext::Kind::Code) {
        QStringView line(from.prefix);
        if (line.endsWith(u'\n')) line.chop(1);
        open = fence_of(line);
        fence_line = from.prefix;
        fence_top = open.length > 0;
    }
    bool in_table = from.kind == MarkdownContext::Kind::Table;
    QString table_prefix = in_table ? from.prefix : QString();
    QChar list = from.kind == MarkdownContext::Kind::List ? from.marker : QChar();
    qsizetype item_indent = 2; // where the text of the list's last item starts
    bool after_blank = false;
    bool after_fence = false; // the line before closed top-level fenced code
    qsizetype header = -1;    // where the line that could head a table starts
    QStringView header_line;
    bool paragraph_start = from.kind == MarkdownContext::Kind::None;

    qsizetype start = 0;
    while (start < text.size() && !past_limit) {
        const qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) break;
        QStringView line = text.mid(start, end - start);
        if (line.endsWith(u'\r')) line.chop(1);
        const qsizetype next = end + 1;

        if (open.length > 0) {
            if (closes(open, line)) {
                open = {};
                after_fence = fence_top;
            } else if (fence_top) {
                candidate(start, {MarkdownContext::Kind::Code, fence_line, {}});
            }
            after_blank = false;
            paragraph_start = false;
            start = next;
            continue;
        }
        if (blank_line(line)) {
            after_blank = true;
            after_fence = false;
            in_table = false;
            header = -1;
            paragraph_start = true;
            start = next;
            continue;
        }
        if (in_table) {
            if (!starts_other_block(line)) {
                candidate(start, {MarkdownContext::Kind::Table, table_prefix, {}});
                ++table_rows;
                after_blank = false;
                start = next;
                continue;
            }
            in_table = false;
        }

        const bool indented = line.at(0) == u' ' || line.at(0) == u'\t';
        // An item of the top-level list: indented less than the text of the item above (else
        // it is nested in that item).
        const qsizetype indent = leading_spaces(line);
        const QChar marker =
            indent <= 3 && (list.isNull() || indent < item_indent) ? item_marker(line.mid(indent)) : QChar();
        if ((after_blank || after_fence) && !indented && !list_marker(line)) {
            candidate(start, {});
            list = {};
        } else if (!marker.isNull() && list == marker) {
            candidate(start, {MarkdownContext::Kind::List, {}, marker});
        } else if (!marker.isNull() && list.isNull() && (after_blank || after_fence)) {
            candidate(start, {});
        }
        if (!marker.isNull()) {
            list = marker;
            const QStringView rest = line.mid(indent);
            qsizetype width = 1;
            while (width < rest.size() && rest.at(width - 1).isDigit())
                ++width;
            item_indent = indent + width + 1;
        } else if (!indented && (line.startsWith(u'#') || fence_of(line).length > 0))
            list = {};

        const Fence fence = fence_of(line);
        if (fence.length > 0) {
            open = fence;
            fence_line = line.toString() + QLatin1Char('\n');
            fence_top = list.isNull() && !indented;
            header = -1;
        } else if (header >= 0 && delimiter_row(line) && table_cells(line) == table_cells(header_line)) {
            in_table = true;
            table_prefix = header_line.toString() + QLatin1Char('\n') + line.toString() + QLatin1Char('\n');
            header = -1;
        } else if (paragraph_start && list.isNull() && !indented && line.contains(u'|')) {
            header = start;
            header_line = line;
        } else {
            header = -1;
        }
        after_blank = false;
        after_fence = false;
        paragraph_start = false;
        start = next;
    }
    return best;
}

QStringList reference_definitions(QStringView text)
{
    QStringList definitions;
    Fence open;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) end = text.size();
        QStringView line = text.mid(start, end - start);
        if (line.endsWith(u'\r')) line.chop(1);
        if (open.length > 0) {
            if (closes(open, line)) open = {};
        } else if (const Fence fence = fence_of(line); fence.length > 0) {
            open = fence;
        } else if (line.contains(QStringLiteral("]:")) && definition_pattern().match(line).hasMatch()) {
            definitions.append(line.toString());
        }
        start = end + 1;
    }
    return definitions;
}

void MarkdownWriter::start(const QTextCursor &at, const QStringList &definitions)
{
    _start = at;
    _start.clearSelection();
    _start.setKeepPositionOnInsert(true);
    _tail = _start;
    _tail_end = QTextCursor();
    _has_tail = false;
    _stable = 0;
    _context = {};
    _definitions = definitions;
    _labels.clear();
    for (const QString &line : definitions)
        _labels.append(definition_pattern().match(line).captured(1).simplified().toCaseFolded());
    _list.clear();
    _numbered = 0;
    _table.clear();
}

void MarkdownWriter::remove_tail()
{
    if (!_has_tail) return;
    _has_tail = false;
    if (_tail_end.isNull() || _tail_end.position() <= _tail.position()) return;
    QTextCursor cut(document());
    cut.setPosition(_tail.position());
    cut.setPosition(_tail_end.position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

bool MarkdownWriter::draw(QStringView text, bool complete, qsizetype limit)
{
    remove_tail();
    if (_tail.isNull()) return true;
    const QStringView rest = text.mid(_stable);
    if (rest.isEmpty()) return true;
    const MarkdownCut cut = markdown_cut(rest, _context, limit);
    if (cut.length > 0) {
        const QStringView part = rest.left(cut.length);
        _learn_definitions(part, _context, _draw_part(part, _context, false));
        _stable += cut.length;
        _context = cut.context;
        // A complete text may have more parts; the caller draws them when it has the time.
        return !complete;
    }
    if (!complete) return true;
    _learn_definitions(rest, _context, _draw_part(rest, _context, false));
    _stable = text.size();
    _context = {};
    return true;
}

void MarkdownWriter::draw_tail(QStringView text)
{
    remove_tail();
    // A table's row shows once its line is complete: rows are short, and a row moved into the
    // table above could not be taken back out with the tail.
    if (_tail.isNull() || _context.kind == MarkdownContext::Kind::Table) return;
    const QStringView rest = text.mid(_stable);
    if (rest.isEmpty()) return;
    _draw_part(rest, _context, true);
}

int MarkdownWriter::_draw_part(QStringView part, const MarkdownContext &context, bool tail)
{
    QTextDocument *target = document();
    const int before = _tail.position();
    QString source;
    if (!_definitions.isEmpty()) source = _definitions.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
    source += context.prefix;
    source += part;
    const int size = target->characterCount();
    QTextCursor edit(target);
    edit.setPosition(before);
    edit.insertFragment(markdown_fragment(source));
    // Cursors that stand where text goes in do not all follow it: the ends are set afterwards.
    QTextCursor start(target);
    start.setPosition(before);
    start.setKeepPositionOnInsert(true);
    QTextCursor end(target);
    end.setPosition(before + target->characterCount() - size);
    if (context.kind == MarkdownContext::Kind::Table) _join_table(start, end, tail);
    if (context.kind == MarkdownContext::Kind::List) _join_list(start, end, context.marker, tail);
    if (tail) {
        _tail_end = end;
        _has_tail = true;
    } else {
        _remember_containers(start.position(), end.position());
        _tail.setPosition(end.position());
    }
    return before;
}

void MarkdownWriter::_join_table(const QTextCursor &start, const QTextCursor &end, bool tail)
{
    QTextDocument *target = document();
    QTextTable *fresh = nullptr;
    for (QTextBlock block = target->findBlock(start.position());
         block.isValid() && block.position() < end.position(); block = block.next()) {
        QTextTable *table = QTextCursor(block).currentTable();
        if (table && table != _table) {
            fresh = table;
            break;
        }
    }
    if (!fresh || fresh->rows() < 1) return;
    // One edit: the toolkit lays a table out whole after each edit of it.
    QTextCursor edit(target);
    edit.beginEditBlock();
    if (tail || !_table || _table->columns() != fresh->columns() ||
        _table->rows() + fresh->rows() - 1 > TABLE_SEGMENT_ROWS) {
        // Under a table of another shape, or below a table that is long enough already: a table
        // of its own, without the header again, in the same columns, so that one row more lays
        // out a short table only.
        if (fresh->rows() > 1) fresh->removeRows(0, 1);
        if (!tail && _table && _table->columns() == fresh->columns()) {
            _share_columns(fresh);
            _table = fresh;
        }
        edit.endEditBlock();
        return;
    }
    const int rows = fresh->rows() - 1;
    const int first = _table->rows();
    if (rows > 0) _table->appendRows(rows);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < fresh->columns(); ++column) {
            const QTextTableCell from = fresh->cellAt(row + 1, column);
            // A short row's last cell spans the columns it lacks.
            if (from.column() != column) continue;
            if (from.columnSpan() > 1) _table->mergeCells(first + row, column, 1, from.columnSpan());
            QTextCursor source = from.firstCursorPosition();
            source.setPosition(from.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            QTextCursor into = _table->cellAt(first + row, column).firstCursorPosition();
            into.setBlockFormat(from.firstCursorPosition().blockFormat());
            if (source.hasSelection()) into.insertFragment(source.selection());
        }
    }
    QTextCursor cut(target);
    cut.setPosition(start.position());
    cut.setPosition(fresh->lastPosition() + 1, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    edit.endEditBlock();
}

void MarkdownWriter::_share_columns(QTextTable *next)
{
    // The columns' shares of the width, from the longest text of each in the first part, so
    // that the parts line up.
    if (_columns.isEmpty()) {
        QList<int> longest(_table->columns(), 3);
        for (int row = 0; row < _table->rows(); ++row)
            for (int column = 0; column < _table->columns(); ++column) {
                const QTextTableCell cell = _table->cellAt(row, column);
                if (cell.column() != column || cell.columnSpan() > 1) continue;
                QTextCursor text = cell.firstCursorPosition();
                text.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                longest[column] = std::max(longest[column], std::min(60, int(text.selectedText().size())));
            }
        const int total = std::accumulate(longest.cbegin(), longest.cend(), 0);
        for (const int length : std::as_const(longest))
            _columns.append(QTextLength(QTextLength::PercentageLength, 100.0 * length / total));
        QTextTableFormat format = _table->format();
        format.setColumnWidthConstraints(_columns);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        _table->setFormat(format);
    }
    QTextTableFormat format = _table->format();
    format.setTopMargin(0);
    next->setFormat(format);
    // The block between the two tables takes no room.
    QTextCursor between(document());
    between.setPosition(next->firstPosition() - 1);
    between.movePosition(QTextCursor::PreviousBlock);
    QTextBlockFormat none;
    none.setLineHeight(0, QTextBlockFormat::FixedHeight);
    between.setBlockFormat(none);
    QTextCharFormat tiny;
    tiny.setFontPointSize(1);
    between.setBlockCharFormat(tiny);
}

void MarkdownWriter::_join_list(const QTextCursor &start, const QTextCursor &end, QChar marker, bool tail)
{
    // A bulleted list's parts stay lists of their own, which look the same: adding an item to a
    // list has the toolkit lay out all of the list again. A numbered one goes on counting.
    if (marker != u'.' && marker != u')') return;
    // After an item's paragraph of its own the reader starts the list anew, and so does a part.
    const QTextBlock above = document()->findBlock(start.position());
    if (!_list || (!above.textList() && !above.blockFormat().hasProperty(NUMBER_PROPERTY))) return;
    QTextList *fresh = nullptr;
    QList<QTextBlock> items;
    for (QTextBlock block = document()->findBlock(start.position());
         block.isValid() && block.position() < end.position(); block = block.next()) {
        QTextList *list = block.textList();
        // The range starts in the last block above, an item of the list itself.
        if (!list || list == _list || list->format().indent() != _list->format().indent()) continue;
        if (!fresh) fresh = list;
        if (list == fresh) items.append(block);
    }
    if (!fresh || fresh == _list) return;
    const QTextListFormat format = _list->format();
    const QString suffix =
        format.hasProperty(QTextFormat::ListNumberSuffix) ? format.numberSuffix() : QStringLiteral(".");
    QTextCursor edit(document());
    edit.beginEditBlock();
    int numbered = _numbered;
    for (const QTextBlock &block : std::as_const(items)) {
        if (numbered == 0 && _list->count() < LIST_SEGMENT_ITEMS) {
            _list->add(block);
            continue;
        }
        ++numbered;
        fresh->remove(block);
        number_item(block, format.numberPrefix() + QString::number(_list->count() + numbered) + suffix);
    }
    // The tail is drawn again: its items are counted when they are drawn for good.
    if (!tail) _numbered = numbered;
    edit.endEditBlock();
}

void number_item(const QTextBlock &item, const QString &number)
{
    // Where the toolkit draws a list item's number: right before its text, a space apart, in the
    // item's own font.
    const QTextCharFormat chars = item.charFormat();
    const QString text = number + QLatin1Char(' ');
    const QFontMetricsF metrics(chars.font().resolve(item.document()->defaultFont()));
    QTextBlockFormat format = item.blockFormat();
    format.setTextIndent(-metrics.horizontalAdvance(text));
    format.setProperty(MarkdownWriter::NUMBER_PROPERTY, number);
    QTextCursor edit(item);
    edit.setBlockFormat(format);
    edit.insertText(text, chars);
}

void MarkdownWriter::_remember_containers(int start, int end)
{
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        if (QTextList *list = block.textList(); list && list != _list && list->format().indent() == 1) {
            _list = list;
            _numbered = 0;
        }
        if (QTextTable *table = QTextCursor(block).currentTable(); table && table != _table) {
            // Another table: its parts share columns of their own.
            _table = table;
            _columns.clear();
        }
    }
}

void MarkdownWriter::_learn_definitions(QStringView part, const MarkdownContext &context, int drawn_before)
{
    if (!part.contains(QStringLiteral("]:"))) return;
    // A part that starts in fenced code is read with its fence line, so its code stays code.
    QString source = context.kind == MarkdownContext::Kind::Code ? context.prefix : QString();
    source += part;
    QTextCursor before(document());
    before.setPosition(drawn_before);
    before.setKeepPositionOnInsert(true);
    for (const QString &line : reference_definitions(source)) {
        const QRegularExpressionMatch match = definition_pattern().match(line);
        const QString label = match.captured(1).simplified().toCaseFolded();
        if (_labels.contains(label)) continue; // the first definition of a label counts
        _labels.append(label);
        _definitions.append(line);
        const QString address = match.captured(2).isNull() ? match.captured(3) : match.captured(2);
        // What was drawn before the definition shows its references as text: they become links.
        const QString name = QRegularExpression::escape(match.captured(1).simplified());
        const QRegularExpression reference(
            QStringLiteral(R"(\[([^\[\]]+)\]\[\s*%1\s*\]|\[(%1)\]\[\]|\[(%1)\](?![\[(]))").arg(name),
            QRegularExpression::CaseInsensitiveOption);
        QTextCursor found(document());
        found.setPosition(_start.position());
        for (;;) {
            found = document()->find(reference, found);
            if (found.isNull() || found.selectionEnd() > before.position()) break;
            const int at = found.selectionStart();
            QTextCursor probe(document());
            probe.setPosition(at + 1);
            if (probe.charFormat().fontFixedPitch() || probe.charFormat().isAnchor()) continue;
            const QRegularExpressionMatch words = reference.match(found.selectedText());
            int length = 0;
            for (int group = 1; group <= 3; ++group)
                length = std::max(length, int(words.capturedLength(group)));
            if (length == 0) continue;
            QTextCursor edit(document());
            edit.setPosition(at + 1 + length);
            edit.setPosition(found.selectionEnd(), QTextCursor::KeepAnchor);
            edit.removeSelectedText();
            QTextCharFormat link;
            link.setAnchor(true);
            link.setAnchorHref(address);
            link.setFontUnderline(true);
            edit.setPosition(at + 1);
            edit.setPosition(at + 1 + length, QTextCursor::KeepAnchor);
            edit.mergeCharFormat(link);
            edit.setPosition(at);
            edit.setPosition(at + 1, QTextCursor::KeepAnchor);
            edit.removeSelectedText();
            found = QTextCursor(document());
            found.setPosition(at + length);
        }
    }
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
    _flushed_at = 0;
    _dirty = false;
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    if (end.position() > 0 && document->characterAt(end.position() - 1) == QChar::LineSeparator)
        end.deletePreviousChar();
    _writer.start(end);
}

void MarkdownStream::add(const QString &piece)
{
    if (!active()) return;
    _text += piece;
    _dirty = true;
    // Pieces that come faster than the interval are drawn in bounded steps, never as one long
    // draw of all that came meanwhile.
    if (_text.size() - _flushed_at >= DRAW_AT_MOST) {
        flush();
        return;
    }
    if (!_timer.isActive()) _timer.start();
}

void MarkdownStream::flush()
{
    _timer.stop();
    if (!_dirty || !active()) return;
    _dirty = false;
    // No edit block: inside one the document does not yet know the tables it was given, which
    // joining the rows of a table needs.
    _writer.draw(_text, false);
    _writer.draw_tail(_text);
    _flushed_at = _text.size();
    emit drawn();
}

void MarkdownStream::cancel()
{
    _timer.stop();
    _document.clear();
    _writer = MarkdownWriter();
    _dirty = false;
}

void MarkdownStream::finish()
{
    if (!active()) return;
    _timer.stop();
    while (!_writer.draw(_text, true)) {
    }
    QTextCursor end(_document);
    end.movePosition(QTextCursor::End);
    end.insertBlock(QTextBlockFormat(), QTextCharFormat());
    _document.clear();
    _writer = MarkdownWriter();
    _dirty = false;
    emit drawn();
}
