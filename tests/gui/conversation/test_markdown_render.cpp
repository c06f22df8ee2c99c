/*
 * Checks how Markdown turns into text documents, with append_markdown drawing a whole text at once
 * as the measure for the other ways. MarkdownStream gets the same text in random pieces and
 * ConversationView draws it between events, and both must end in the same outline, a string that
 * outline() makes from a document's blocks. markdown_cut is tested by itself with a table of texts
 * and the places where each may be divided. The remaining tests look at formats, positions on
 * screen, scrolling and links. A view's result is compared only once rendering() is false or
 * settle() has run, as drawing goes on after the call that starts it.
 */
#include "gui/conversation/conversation_view.h"
#include "gui/conversation/markdown_render.h"

#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextList>
#include <QTextTable>
#include <QtTest>

namespace {

// What the blocks of a document are, in order: "h2:Title", "li1:item" (first of its numbered list),
// "li:item" (bulleted), "code:text",
// "cell:text", "p:text", with "*" after a text set in the monospace face and "[href]" after a link.
QString outline(const QTextDocument &document)
{
    QStringList parts;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Empty blocks are passed over, so two documents that differ only in blank blocks have the
        // same outline.
        if (block.text().isEmpty()) continue;
        // The checks below run in order and a later match overwrites an earlier one: a table cell
        // reads as "cell" whatever else its block is, and code inside a list item reads as "code".
        QString kind = QStringLiteral("p");
        const QTextBlockFormat format = block.blockFormat();
        // In the list check that follows, Qt's list styles are negative numbers: bullets are -1 to
        // -3 and ListDecimal is -4, so a style at or below ListDecimal is a numbered one.
        if (format.headingLevel() > 0) kind = QStringLiteral("h%1").arg(format.headingLevel());
        // A numbered item with its number within its list, so a list drawn in two parts shows; a
        // bulleted one shows no number.
        if (const QTextList *list = block.textList())
            kind = list->format().style() <= QTextListFormat::ListDecimal
                       ? QStringLiteral("li%1").arg(list->itemNumber(block) + 1)
                       : QStringLiteral("li");
        // An item of a long list that carries its number as text reads as the list's own item.
        const QString number = format.stringProperty(MarkdownWriter::NUMBER_PROPERTY);
        // The property holds the number with its delimiter; chopped(1) takes that off, so "12)"
        // gives "li12", the same as the twelfth item of a real list.
        if (!number.isEmpty()) kind = QStringLiteral("li") + number.chopped(1);
        if (format.hasProperty(QTextFormat::BlockCodeFence) || format.nonBreakableLines())
            kind = QStringLiteral("code");
        if (QTextCursor(block).currentTable()) kind = QStringLiteral("cell");
        QString text;
        for (auto part = block.begin(); !part.atEnd(); ++part) {
            // The marks follow each fragment, not each block: "use `ls`" is two fragments, "use "
            // and "ls", and reads "use ls*".
            const QTextCharFormat chars = part.fragment().charFormat();
            text += part.fragment().text();
            if (chars.fontFixedPitch()) text += QLatin1Char('*');
            if (chars.isAnchor()) text += QStringLiteral("[%1]").arg(chars.anchorHref());
        }
        // The number is text in such a block, so it is removed with the space after it, and "12)
        // item" reads "item" as in a real list. If it is not at the start, the outline becomes a
        // message that matches no expected one and shows the text.
        if (!number.isEmpty()) {
            if (!text.startsWith(number + QLatin1Char(' '))) return QStringLiteral("no number in ") + text;
            text.remove(0, number.size() + 1);
        }
        parts.append(kind + QLatin1Char(':') + text);
    }
    return parts.join(QLatin1Char('|'));
}

// Draws into a fresh document, so the outline holds the Markdown's blocks and nothing from before.
QString rendered_outline(const QString &markdown)
{
    QTextDocument document;
    QTextCursor cursor(&document);
    append_markdown(cursor, markdown);
    return outline(document);
}

// A long code block, table and list as models write them.
QString long_code()
{
    // Each tenth line is blank, which gives places inside the fence where a blank line must not
    // end the code. The asterisks and brackets have to stay as typed.
    QString text = QStringLiteral("```cpp\n");
    for (int i = 0; i < 120; ++i)
        text += i % 10 == 9 ? QStringLiteral("\n")
                            : QStringLiteral("    int x%1 = %1; // *not* [a link]\n").arg(i);
    return text + QStringLiteral("```\n");
}

QString long_table()
{
    // Rows 3, 10, 17 and so on have one cell where the header has three, so short rows are drawn
    // too. The others mix bold text, inline code and a link.
    QString text = QStringLiteral("| name | count | note |\n|:---|---:|:---:|\n");
    for (int i = 0; i < 60; ++i)
        text += i % 7 == 3 ? QStringLiteral("| short %1 |\n").arg(i)
                           : QStringLiteral("| **row** %1 | %1 | `c` [l](https://a.example/%1) |\n").arg(i);
    return text;
}

// Items with nested lists start the toolkit's list anew after them.
QString long_list(int items = 50, QChar delimiter = u'.', bool nested = true)
{
    QString text;
    for (int i = 1; i <= items; ++i) {
        text += QStringLiteral("%1%2 item *%1*\n").arg(i).arg(delimiter);
        // Three spaces reach the text of item 9, whose marker "9. " is three columns wide, but
        // fall one short for item 18. By CommonMark's rules the bullets after 18 are thus a list
        // of their own, and the numbers go on in a new list from 19.
        if (nested && i % 9 == 0) text += QStringLiteral("   - nested %1\n   - more\n").arg(i);
    }
    return text;
}

// One sample with many kinds of block, used by several tests. It holds two links, the guide and
// the picture, and no_colours_of_its_own() counts on that number.
const QString RICH = QStringLiteral(
    "## Plan\n\nWe **agree** on *most* of it, see [the guide](https://example.org/g).\n\n"
    "- first\n- second\n  1. nested\n\n"
    "```python\ndef f():\n\n    return 1\n```\n\n"
    "| pet | cost |\n|---|---:|\n| cat | 400 |\n\n"
    "> quoted\n\nText after <b>tags</b> and ![a cat](/dev/zero).\n\n---\n\n- last\n\n  continued\n");

} // namespace

class TestMarkdownRender : public QObject
{
    Q_OBJECT

private slots:
    void blocks_read_as_markdown_data()
    {
        // Rows give plain string literals for QString columns; QtTest converts them.
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("expected");
        QTest::newRow("heading and paragraph") << "# Top\n\nSome *text*."
                                               << "h1:Top|p:Some text.";
        QTest::newRow("list") << "- a\n- b"
                              << "li:a|li:b";
        QTest::newRow("numbered list") << "1. a\n2. b"
                                       << "li1:a|li2:b";
        QTest::newRow("code block in the monospace face") << "```\nx = 1\n```"
                                                          << "code:x = 1*";
        QTest::newRow("inline code") << "use `ls`"
                                     << "p:use ls*";
        QTest::newRow("table") << "| a | b |\n|---|---|\n| 1 | 2 |"
                               << "cell:a|cell:b|cell:1|cell:2";
        QTest::newRow("raw HTML is text") << "<b>x</b>\n\n<div>y</div>"
                                          << "p:<b>x</b>|p:<div>y</div>";
        QTest::newRow("script is text") << "<script>alert(1)</script>"
                                        << "p:<script>alert(1)</script>";
        QTest::newRow("link") << "[site](https://a.example)"
                              << "p:site[https://a.example]";
        QTest::newRow("bare link") << "see https://a.example now"
                                   << "p:see https://a.example[https://a.example] now";
        // A picture is never loaded: it is a link to its source, named by its text.
        QTest::newRow("picture") << "![a cat](/dev/zero)"
                                 << "p:a cat[/dev/zero]";
        // The heading lands in the block that a new document already has, which must take on the
        // heading's format rather than stay an empty paragraph.
        QTest::newRow("first block keeps its format") << "### Only"
                                                      << "h3:Only";
    }

    void blocks_read_as_markdown()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, expected);
        QCOMPARE(rendered_outline(markdown), expected);
    }

    void table_header_is_bold_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("cells");
        const QStringList two = {"a bold", "b bold", "1", "2"};
        QTest::newRow("alone") << "| a | b |\n|---|---|\n| 1 | 2 |" << two;
        // The same table right after code: what the code block set at the cursor must not keep the
        // header from being bold.
        QTest::newRow("after a code block") << "```\nx\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |" << two;
        QTest::newRow("one column after a code block")
            << "```\nx\n```\n\n| a |\n|---|\n| 1 |" << QStringList{"a bold", "1"};
    }

    // Each header cell's text is bold, the others' are not.
    void table_header_is_bold()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, cells);
        QTextDocument document;
        QTextCursor cursor(&document);
        append_markdown(cursor, markdown);
        QStringList weights;
        // Looks at the first fragment of each cell only, which is enough while the cells hold text
        // of a single format. Blocks outside a table are skipped, so the code before it does not
        // appear in the list.
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            if (QTextCursor(block).currentTable() && !block.text().isEmpty())
                weights.append(block.text() +
                               (block.begin().fragment().charFormat().fontWeight() > QFont::Normal
                                    ? QStringLiteral(" bold")
                                    : QString()));
        QCOMPARE(weights, cells);
    }

    // Every character keeps the view's text colour on the view's background, so a rendered reply
    // reads as well as a typed one in every theme; links are underlined instead of blue.
    void no_colours_of_its_own()
    {
        QTextDocument document;
        QTextCursor cursor(&document);
        append_markdown(cursor, RICH);
        int links = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            QVERIFY(!block.blockFormat().hasProperty(QTextFormat::BackgroundBrush));
            for (auto part = block.begin(); !part.atEnd(); ++part) {
                const QTextCharFormat format = part.fragment().charFormat();
                // Tests that the property is absent, not what colour it has: a brush equal to
                // today's text colour would fail too, as it would stay the same when the theme
                // changes.
                QVERIFY2(!format.hasProperty(QTextFormat::ForegroundBrush),
                         qPrintable(part.fragment().text()));
                QVERIFY2(!format.hasProperty(QTextFormat::BackgroundBrush),
                         qPrintable(part.fragment().text()));
                // RICH holds a picture, which must come out as a link and not as an image.
                QVERIFY(!format.isImageFormat());
                if (format.isAnchor()) {
                    ++links;
                    QVERIFY(format.fontUnderline());
                }
            }
        }
        // Counts fragments, so a link whose text had two formats would count twice; the two in
        // RICH have one format each.
        QCOMPARE(links, 2);
    }

    // Where a reply can be cut: before a new top-level block after a blank line, before each line
    // of top-level fenced code, each row of a top-level table and each item of a list that goes
    // on; never where later text could change what came before.
    void cut_data()
    {
        // A row gives the text and the context it starts in, then the expected cut: length is the
        // number of characters before it, 0 when there is none, and kind and prefix say in what
        // the rest goes on.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("from");            // MarkdownContext::Kind
        QTest::addColumn<QString>("from_prefix"); // a list's marker for a list
        QTest::addColumn<int>("limit");           // -1: none
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("prefix");
        const int none = int(MarkdownContext::Kind::None), code = int(MarkdownContext::Kind::Code),
                  table = int(MarkdownContext::Kind::Table), list = int(MarkdownContext::Kind::List);
        QTest::newRow("nothing yet") << "" << none << "" << -1 << 0 << none << "";
        QTest::newRow("one paragraph") << "just words\nmore words\n" << none << "" << -1 << 0 << none << "";
        QTest::newRow("second paragraph") << "para\n\nnext\n" << none << "" << -1 << 6 << none << "";
        // Without its line feed the last line may still grow into something else, so no cut is
        // made before it.
        QTest::newRow("line not complete") << "para\n\nnext" << none << "" << -1 << 0 << none << "";
        QTest::newRow("last of several") << "a\n\nb\n\nc\n" << none << "" << -1 << 6 << none << "";
        // This text can be cut at 3 and at 6. A limit of 4 takes 3, the last place within it; a
        // limit of 1 has no place within it and takes the first one past it, again 3.
        QTest::newRow("within a limit") << "a\n\nb\n\nc\n" << none << "" << 4 << 3 << none << "";
        QTest::newRow("first cut past a limit") << "a\n\nb\n\nc\n" << none << "" << 1 << 3 << none << "";
        QTest::newRow("every line of fenced code") << "```py\ncode\n\nmore\n"
                                                   << none << "" << -1 << 12 << code << "```py\n";
        QTest::newRow("after the fence closes") << "```\ncode\n```\n\nafter\n"
                                                << none << "" << -1 << 14 << none << "";
        QTest::newRow("right after the fence closes") << "```\na\n```\nnext\n"
                                                      << none << "" << -1 << 10 << none << "";
        // A fence closes only with its own character, and with at least as many of them as opened
        // it. In this row and the next the backticks are therefore code, and the cut stays inside
        // the fence.
        QTest::newRow("tilde fence not closed by backticks") << "~~~\n```\n\nx\n"
                                                             << none << "" << -1 << 9 << code << "~~~\n";
        QTest::newRow("short closing fence") << "````\na\n```\n\nx\n"
                                             << none << "" << -1 << 12 << code << "````\n";
        // Code in a list item gives no cut, unlike fenced code at the top level.
        QTest::newRow("fence in a list item") << "- a\n  ```\n  code\n  more\n"
                                              << none << "" << -1 << 0 << none << "";
        QTest::newRow("list goes on") << "- a\n- b\n" << none << "" << -1 << 4 << list << "";
        QTest::newRow("loose list goes on") << "- a\n\n- b\n" << none << "" << -1 << 5 << list << "";
        QTest::newRow("numbered list goes on") << "1. a\n2. b\n" << none << "" << -1 << 5 << list << "";
        QTest::newRow("another delimiter starts another list") << "1. a\n\n2) b\n"
                                                               << none << "" << -1 << 0 << none << "";
        // The indented line belongs to the item, so a cut before it would tear the item in two.
        QTest::newRow("indented line continues an item") << "- a\n\n  b\n"
                                                         << none << "" << -1 << 0 << none << "";
        QTest::newRow("paragraph ends the list") << "- a\n\nafter\n" << none << "" << -1 << 5 << none << "";
        // Blank lines between indented lines are part of one code block, so this is no place to
        // divide it.
        QTest::newRow("indented code") << "    a\n\n    b\n" << none << "" << -1 << 0 << none << "";
        QTest::newRow("rule or underline") << "a\n\n---\n" << none << "" << -1 << 0 << none << "";
        QTest::newRow("number without a marker") << "a\n\n2024 was\n" << none << "" << -1 << 3 << none << "";
        // A carriage return counts as a character: 3 for the first line and 2 for the blank one
        // make 5.
        QTest::newRow("carriage returns") << "a\r\n\r\nb\r\n" << none << "" << -1 << 5 << none << "";
        // Each line is 10 characters, so 30 lies before the last row. The prefix is the header
        // with its line of dashes, without which the remaining rows would be plain text.
        QTest::newRow("table rows") << "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n"
                                    << none << "" << -1 << 30 << table << "| a | b |\n|---|---|\n";
        QTest::newRow("not a table: cells differ") << "| a | b |\n|---|\n| 1 |\n"
                                                   << none << "" << -1 << 0 << none << "";
        QTest::newRow("table ends at a blank line") << "| a |\n|---|\n| 1 |\n\nafter\n"
                                                    << none << "" << -1 << 19 << none << "";
        // From here on the rows start inside a block that an earlier cut went through: only the
        // context tells that "b" is code, or that a line belongs to a table or list.
        QTest::newRow("in code") << "b\nc\n" << code << "```\n" << -1 << 2 << code << "```\n";
        QTest::newRow("code closes") << "b\n```\n\nafter\n" << code << "```\n" << -1 << 7 << none << "";
        QTest::newRow("in a table") << "| 2 |\n| 3 |\n"
                                    << table << "| a |\n|---|\n"
                                    << -1 << 6 << table << "| a |\n|---|\n";
        // Six characters a row: a limit that would hold every row still cuts after a part's rows.
        const QString rows = QStringLiteral("| x |\n").repeated(MarkdownWriter::TABLE_SEGMENT_ROWS + 20);
        QTest::newRow("a table's rows within a limit")
            << rows << table << "| a |\n|---|\n"
            << 100000 << 6 * MarkdownWriter::TABLE_SEGMENT_ROWS << table << "| a |\n|---|\n";
        // With no limit the number of rows does not matter: the cut comes before the last row, 6
        // characters from the end.
        QTest::newRow("a table's rows without a limit")
            << rows << table << "| a |\n|---|\n"
            << -1 << int(rows.size()) - 6 << table << "| a |\n|---|\n";
        QTest::newRow("in a list") << "- b\n- c\n" << list << "-" << -1 << 4 << list << "";
        QTest::newRow("a list of another bullet") << "- b\n* c\n" << list << "-" << -1 << 0 << none << "";
    }

    void cut()
    {
        QFETCH(QString, text);
        QFETCH(int, from);
        QFETCH(QString, from_prefix);
        QFETCH(int, limit);
        QFETCH(int, length);
        QFETCH(int, kind);
        QFETCH(QString, prefix);
        MarkdownContext context;
        context.kind = MarkdownContext::Kind(from);
        // A list is known by its marker character and other blocks by their opening text. at(0)
        // needs a character, so a row that starts in a list has to name its marker.
        if (context.kind == MarkdownContext::Kind::List)
            context.marker = from_prefix.at(0);
        else
            context.prefix = from_prefix;
        // A limit of -1 in the table becomes the largest possible one, which no text reaches.
        const MarkdownCut found =
            markdown_cut(text, context, limit < 0 ? std::numeric_limits<qsizetype>::max() : limit);
        QCOMPARE(found.length, qsizetype(length));
        // Where no cut is expected there is no context to check, and the row's last two columns
        // are only there to fill the table.
        if (length == 0) return;
        QCOMPARE(int(found.context.kind), kind);
        // For a list the prefix is not compared, which is why the rows leave it empty.
        if (found.context.kind != MarkdownContext::Kind::List) QCOMPARE(found.context.prefix, prefix);
    }

    // However the pieces fall and whenever the stream is drawn, the reply ends up as the whole
    // text drawn at once.
    void stream_matches_the_whole_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("rich") << RICH;
        // With no closing fence, everything to the end is code, so "# not a heading" has to stay
        // as typed.
        QTest::newRow("fence never closed") << "Intro\n\n```\ncode\n\n# not a heading\n";
        QTest::newRow("loose list") << "- a\n\n- b\n\n- c\n\nend\n";
        QTest::newRow("ordered list with a gap") << "1. a\n\n2. b\n\nafter\n\n3. c\n";
        QTest::newRow("quote then paragraph") << "> a\n> b\n\nc\n\n> d\n";
        QTest::newRow("long fenced code") << long_code() + QStringLiteral("\nAfter it.\n");
        QTest::newRow("long table") << long_table() + QStringLiteral("\nAfter it.\n");
        QTest::newRow("two long tables") << long_table() +
                                                QStringLiteral("\nBetween.\n\n| a | b |\n|---|---|\n") +
                                                QStringLiteral("| x | y |\n").repeated(90);
        QTest::newRow("table ended by a heading") << "| a | b |\n|---|---|\n| 1 | 2 |\n# Next\n";
        QTest::newRow("long list") << long_list() + QStringLiteral("\nAfter it.\n");
        // MultilineOption lets ^ match at the start of each line. Turning "7." into "-" makes a
        // bulleted list of the numbered one; the nested lines begin with spaces and stay as they
        // are.
        static const QRegularExpression number(QStringLiteral("^\\d+\\."),
                                               QRegularExpression::MultilineOption);
        // Thirty items more than the toolkit's list takes, so the last ones must carry their
        // numbers as text.
        const int longer = MarkdownWriter::LIST_SEGMENT_ITEMS + 30;
        QTest::newRow("numbered list longer than the toolkit's part")
            << long_list(longer, u'.', false) + QStringLiteral("\nAfter it.\n\n1. a new list\n2. of two\n");
        // The bullet between the two numbered lists ends the first, so the second has to start
        // again from 1.
        QTest::newRow("long list numbered with parentheses") << long_list(longer, u')', false) +
                                                                    QStringLiteral("- between\n") +
                                                                    long_list(longer, u')', false);
        QTest::newRow("long bulleted list") << QString(long_list()).replace(number, QStringLiteral("-"));
        QTest::newRow("item with a paragraph of its own") << "1. a\n\n   more of a\n\n2. b\n3. c\n";
        // "10. " is four columns wide, so three spaces do not reach its text and the bullet starts
        // a list outside the item.
        QTest::newRow("list under a wide number") << "9. a\n10. b\n   - not nested\n11. c\n - d\n";
        QTest::newRow("all of them") << long_list() + QStringLiteral("\n") + long_code() +
                                            QStringLiteral("\n") + long_table() + QStringLiteral("\n") + RICH;
        // The links are used before their definitions arrive, so text drawn early has to end up
        // linked once the rest of the stream is known.
        QTest::newRow("reference links defined at the end")
            << "See [the docs][1] and [1], or [Docs][] and `[1]`.\n\nMore text.\n\n"
               "[1]: https://a.example/one\n[docs]: <https://a.example/docs>\n\nLast [1].\n";
        QTest::newRow("reference in a list defined later")
            << "- see [here][x]\n- and [x]\n\n[x]: https://a.example\n";
    }

    void stream_matches_the_whole()
    {
        QFETCH(QString, markdown);
        QTextDocument whole;
        // Here the line separator after the header is deleted by hand before drawing. The stream
        // gets its document with the separator still there, so equal outlines also show that it
        // removes it.
        whole.setPlainText(QStringLiteral("header\u2028"));
        QTextCursor at(&whole);
        at.movePosition(QTextCursor::End);
        at.deletePreviousChar();
        append_markdown(at, markdown);
        QTextDocument streamed;

        // Made once, outside the loop, so each of the four rounds cuts the text and flushes in
        // other places. The seed is fixed, so a failing round comes back on the next run.
        QRandomGenerator random(3);
        for (int round = 0; round < 4; ++round) {
            streamed.setPlainText(QStringLiteral("header\u2028"));
            MarkdownStream stream;
            stream.start(&streamed);
            for (qsizetype i = 0; i < markdown.size();) {
                // Pieces of one to eight characters; min() keeps the last from running past the
                // end. About one in four is followed by a flush, so drawings also happen in the
                // middle of a word, a marker or a table row.
                const qsizetype length = std::min<qsizetype>(random.bounded(1, 9), markdown.size() - i);
                stream.add(markdown.mid(i, length));
                i += length;
                if (random.bounded(4) == 0) stream.flush();
            }
            stream.finish();
            // Compared only after finish(), as what was drawn while pieces came may be
            // provisional.
            QCOMPARE(outline(streamed), outline(whole));
            // A table streamed in parts gives each part the same columns, as many as it has.
            const QList<QTextFrame *> frames = streamed.rootFrame()->childFrames();
            for (const QTextFrame *frame : frames)
                if (const auto *table = qobject_cast<const QTextTable *>(frame)) {
                    // No widths at all is also right; a count that differs from the number of
                    // columns is not.
                    const qsizetype widths = table->format().columnWidthConstraints().size();
                    QVERIFY(widths == 0 || widths == table->columns());
                }
        }
    }

    // Pieces that come faster than the view's interval are drawn in steps of bounded length as
    // they come, not all at once when the interval is over.
    void a_burst_is_drawn_in_steps()
    {
        QTextDocument document;
        MarkdownStream stream;
        QSignalSpy drawn(&stream, &MarkdownStream::drawn);
        stream.start(&document);
        const QString paragraph = QStringLiteral("A **short** paragraph of words.\n\n");
        qsizetype added = 0;
        // The loop never returns to the event loop, so no timer can fire in it: the drawings
        // counted below come from add() itself.
        while (added < 3 * MarkdownStream::DRAW_AT_MOST) {
            stream.add(paragraph);
            added += paragraph.size();
        }
        // Each step draws a little more than its bound: the piece that reached it.
        QCOMPARE(drawn.count(), 2);
        // Read before finish(), so it shows what the steps drew: finished Markdown without its
        // asterisks, not raw text waiting to be drawn.
        const QString shown = document.toPlainText();
        QVERIFY(shown.trimmed().startsWith(QStringLiteral("A short paragraph of words.")));
        QVERIFY(!shown.contains(QStringLiteral("**")));
        stream.finish();
    }

    // Past the toolkit's part, a streamed numbered list shows its numbers as the list does: the
    // items' texts line up, each number just before its text, and copied text keeps them.
    void long_numbered_list_lines_up()
    {
        // The view is shown and given a size since cursorRect() below needs a real layout to
        // measure in.
        QTextEdit view;
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const int items = MarkdownWriter::LIST_SEGMENT_ITEMS + 20;
        const QString markdown = long_list(items, u')', false);
        MarkdownStream stream;
        stream.start(view.document());
        // Flushing after each five characters makes the stream draw at its most broken up, often
        // in the middle of an item.
        for (qsizetype i = 0; i < markdown.size(); i += 5) {
            stream.add(markdown.mid(i, 5));
            stream.flush();
        }
        stream.finish();
        // The word before the number keeps item 1 from matching "item 11". An item that is not
        // found gives an invalid block, and the checks below fail on it.
        const auto item = [&view](int number) {
            for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
                if (block.text().endsWith(QStringLiteral("item %1").arg(number))) return block;
            return QTextBlock();
        };
        // Gives the horizontal place, in pixels, of the position offset characters into the block.
        const auto left_of = [&view](const QTextBlock &block, int offset) {
            QTextCursor at(block);
            at.setPosition(block.position() + offset);
            return view.cursorRect(at).left();
        };
        const QTextBlock listed = item(MarkdownWriter::LIST_SEGMENT_ITEMS - 1);
        QVERIFY(listed.textList());
        // An item of a real list has its number painted beside it and not in its text, so offset 0
        // is where the words begin. This is the line that the later items are held to.
        const int text_left = left_of(listed, 0);
        for (const int number : {MarkdownWriter::LIST_SEGMENT_ITEMS + 1, items}) {
            const QTextBlock numbered = item(number);
            // Past the toolkit's part the block is in no list and its number is ordinary text,
            // which is also why copying takes it along.
            QVERIFY(!numbered.textList());
            const QString shown = QStringLiteral("%1) ").arg(number);
            QVERIFY2(numbered.text().startsWith(shown), qPrintable(numbered.text()));
            // For number 12, "12) " is 4 characters, so offset 4 is where the item's words start.
            // One pixel of rounding is allowed.
            QVERIFY(qAbs(left_of(numbered, int(shown.size())) - text_left) <= 1);
            QVERIFY(left_of(numbered, 0) < text_left);
        }
    }

    // Rendered, a drawn session shows every message's text as Markdown once its steps are done;
    // typed, the same session shows the characters as they were typed.
    void view_draws_a_session()
    {
        ConversationView view;
        view.resize(600, 400);
        view.show();
        QList<ConversationView::Block> blocks;
        for (int i = 0; i < 60; ++i)
            blocks.append({QStringLiteral("#6f8cff"), QStringLiteral("model-%1").arg(i),
                           QStringLiteral("t%1").arg(i),
                           QStringLiteral("## Part %1\n\n- **bold** item\n\n```\ncode %1\n```").arg(i)});
        // Drawn before set_rendered(true), so the asterisks must still be there; the second
        // drawing replaces this one in the same view.
        view.show_session(blocks);
        QVERIFY(view.toPlainText().contains(QStringLiteral("**bold**")));
        view.set_rendered(true);
        view.show_session(blocks);
        // Messages are turned into Markdown in steps between events, so the text is read only once
        // rendering() is false.
        QTRY_VERIFY(!view.rendering());
        const QString text = view.toPlainText();
        QVERIFY(!text.contains(QStringLiteral("**")));
        QVERIFY(!text.contains(QStringLiteral("```")));
        // The word stands once in each of the 60 messages: another count would mean that one was
        // dropped or drawn twice.
        QCOMPARE(text.count(QStringLiteral("code ")), 60);
        const QString shape = outline(*view.document());
        QVERIFY2(shape.startsWith(
                     QStringLiteral("p:model-0\u2028t0|h2:Part 0|li:bold item|code:code 0*|p:model-1")),
                 qPrintable(shape.left(200)));
        QVERIFY(shape.endsWith(QStringLiteral("h2:Part 59|li:bold item|code:code 59*")));
    }

    // A long text is drawn in parts between events, and ends up as the whole text drawn at once:
    // its lists, code and tables joined, its references linked to definitions at its end.
    void view_draws_a_long_text_in_parts()
    {
        QString body = QStringLiteral("See [the start][1].\n\n");
        // Repeats the samples until the text has at least 60,000 characters, enough that it cannot
        // be drawn in one step.
        while (body.size() < 60000)
            body += long_list() + QStringLiteral("\n") + long_code() + QStringLiteral("\n") + long_table() +
                    QStringLiteral("\n") + RICH + QStringLiteral("\n");
        body += QStringLiteral("[1]: https://a.example/start\n");
        ConversationView view;
        view.resize(600, 400);
        view.set_rendered(true);
        view.show();
        view.show_session({{QStringLiteral("#6f8cff"), QStringLiteral("m"), QStringLiteral("t"), body},
                           {QStringLiteral("#6f8cff"), QStringLiteral("n"), QStringLiteral("u"), body}});
        // Has to hold right after the call: if all were drawn at once, the comparison below would
        // say nothing about drawing in parts.
        QVERIFY(view.rendering());
        QTRY_VERIFY_WITH_TIMEOUT(!view.rendering(), 60000);
        const QString one = rendered_outline(body);
        QVERIFY(one.startsWith(QStringLiteral("p:See the start[https://a.example/start].|li1:item 1|")));
        // Both %1 take the same outline, since the two messages have the same body. Each is
        // preceded by its heading, speaker and time with a line separator between them.
        QCOMPARE(outline(*view.document()), QStringLiteral("p:m\u2028t|%1|p:n\u2028u|%1").arg(one));
    }

    // Drawn rendered, texts above the end change height as they are drawn: a view that showed its
    // end shows it still once every text is drawn and laid out.
    void view_keeps_the_end_in_sight()
    {
        ConversationView view;
        view.resize(600, 400);
        view.set_rendered(true);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QList<ConversationView::Block> blocks;
        for (int i = 0; i < 300; ++i)
            blocks.append({QStringLiteral("#6f8cff"), QStringLiteral("model-%1").arg(i), QStringLiteral("t"),
                           QStringLiteral("Intro %1\n\n- one\n- two\n- three\n\n```\na\nb\n```").arg(i)});
        view.show_session(blocks);
        QTRY_VERIFY(!view.rendering());
        // The layout after the last text drawn holds the view's painting until it is done.
        QTRY_VERIFY(view.viewport()->updatesEnabled());
        // Nothing laid out later may move the view off its end.
        QTest::qWait(300);
        const QScrollBar *bar = view.verticalScrollBar();
        // Without this the next check could pass on a text that fits the view, where value and
        // maximum are both 0.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QTextCursor end(view.document());
        end.movePosition(QTextCursor::End);
        // The bar at its maximum is not taken as proof: the place of the last character must also
        // lie inside the visible area.
        QVERIFY(view.viewport()->rect().contains(view.cursorRect(end).center()));
        QVERIFY(view.toPlainText().endsWith(QStringLiteral("Intro 299\none\ntwo\nthree\na\nb")));
    }

    // A streamed reply is drawn as Markdown, and what follows it (its figures) is in a plain block,
    // not in its last code block.
    void view_streams_a_reply()
    {
        ConversationView view;
        view.set_rendered(true);
        view.begin_turn(QStringLiteral("model"));
        // The cuts fall inside the word "Title" and inside the code, and the fence is never
        // closed, so settle() has to finish a block that is still open.
        for (const QString &piece :
             {QStringLiteral("# Ti"), QStringLiteral("tle\n\n```\n"), QStringLiteral("x\n")})
            view.append_piece(piece);
        view.settle();
        QCOMPARE(outline(*view.document()), QStringLiteral("p:\u2028\u2028model|h1:Title|code:x*"));
        // Figures left at their defaults give "0 tokens". They must read "p" in the outline:
        // "code", or a star after the text, would mean that the last block's format had carried
        // over.
        view.show_turn_figures(TurnFigures{});
        QCOMPARE(outline(*view.document()),
                 QStringLiteral("p:\u2028\u2028model|h1:Title|code:x*|p:0 tokens\u2028"));
    }

    void links_open_only_in_the_browser_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opened");
        QTest::newRow("web") << "https://example.org/a" << true;
        QTest::newRow("plain web") << "http://example.org" << true;
        QTest::newRow("mail") << "mailto:a@example.org" << true;
        QTest::newRow("relative path") << "notes.md" << false;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
    }

    // A click on a link hands it to the browser; the view itself stays on the conversation.
    void links_open_only_in_the_browser()
    {
        QFETCH(QString, href);
        QFETCH(bool, opened);
        ConversationView view;
        view.resize(500, 300);
        view.set_rendered(true);
        QList<QUrl> asked;
        // Takes the place of opening a browser: the test only records which addresses the view
        // asks for.
        view.open_url = [&](const QUrl &url) { asked.append(url); };
        view.show_session({{QStringLiteral("#6f8cff"), QStringLiteral("m"), QStringLiteral("t"),
                            QStringLiteral("[the link](%1)").arg(href)}});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(!view.rendering());
        const QString before = view.toPlainText();
        QTextCursor link = view.document()->find(QStringLiteral("the link"));
        QVERIFY(!link.isNull());
        // Three characters in, after "the", is well inside the link, so the click does not land on
        // its edge. setPosition() also drops the selection that find() made.
        link.setPosition(link.selectionStart() + 3);
        const QPoint at = view.cursorRect(link).center();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        // For the relative path, the local file and the script nothing may be asked for, not even
        // an empty address.
        QCOMPARE(asked, opened ? QList<QUrl>{QUrl(href)} : QList<QUrl>{});
        // A text browser would by default load the target in its own place; the unchanged text
        // shows that neither kind of link does so here.
        QCOMPARE(view.toPlainText(), before);
    }

    void link_address_shows_before_the_click_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("tip");
        QTest::newRow("web") << "[the link](https://example.org/a?b=1)"
                             << "https://example.org/a?b=1";
        // The link's own text names another host than its target, and the tip has to give the
        // target.
        QTest::newRow("text naming another address")
            << "[the link https://bank.example](https://evil.example/login)"
            << "https://evil.example/login";
        // The second letter is Cyrillic and looks like a Latin "a". The tip shows the host in its
        // ASCII form, where the difference can be seen.
        QTest::newRow("look-alike letters in the host") << "[the link](https://p\u0430ypal.example/)"
                                                        << "https://xn--pypal-4ve.example/";
        QTest::newRow("reference link") << "[the link][1]\n\n[1]: https://example.org/ref"
                                        << "https://example.org/ref";
        // The tip still gives the address of a link that a click would refuse, and adds why
        // nothing will happen.
        QTest::newRow("not opened") << "[the link](file:///etc/passwd)"
                                    << "file:///etc/passwd (not opened: only web and mail links open)";
    }

    void link_address_shows_before_the_click()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, tip);
        ConversationView view;
        view.resize(500, 300);
        view.set_rendered(true);
        view.show_session({{QStringLiteral("#6f8cff"), QStringLiteral("m"), QStringLiteral("t"), markdown}});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(!view.rendering());
        // Starts to listen only once drawing is done, so what it records comes from the mouse
        // moves below.
        QSignalSpy hovered(&view, &ConversationView::link_hovered);
        QTextCursor link = view.document()->find(QStringLiteral("the link"));
        QVERIFY(!link.isNull());
        link.setPosition(link.selectionStart() + 3);
        QTest::mouseMove(view.viewport(), view.cursorRect(link).center());
        QTRY_COMPARE(view.viewport()->toolTip(), tip);
        QCOMPARE(hovered.last().at(0).toString(), tip);
        // A corner of the view, far from the short text at its top: leaving the link has to clear
        // the tip, or it would go on naming an address no longer under the mouse.
        QTest::mouseMove(view.viewport(),
                         QPoint(view.viewport()->width() - 5, view.viewport()->height() - 5));
        QTRY_COMPARE(view.viewport()->toolTip(), QString());
    }
};

QTEST_MAIN(TestMarkdownRender)
#include "test_markdown_render.moc"
