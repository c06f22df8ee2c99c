#include "gui/conversation_view.h"
#include "gui/markdown_render.h"

#include <QRandomGenerator>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextList>
#include <QTextTable>
#include <QtTest>

namespace {

// What the blocks of a document are, in order: "h2:Title", "li1:item" (first of its list), "code:text",
// "cell:text", "p:text", with "*" after a text set in the monospace face and "[href]" after a link.
QString outline(const QTextDocument &document)
{
    QStringList parts;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty()) continue;
        QString kind = QStringLiteral("p");
        const QTextBlockFormat format = block.blockFormat();
        if (format.headingLevel() > 0) kind = QStringLiteral("h%1").arg(format.headingLevel());
        // Numbered within its list, so a list drawn in two parts shows.
        if (block.textList()) kind = QStringLiteral("li%1").arg(block.textList()->itemNumber(block) + 1);
        if (format.hasProperty(QTextFormat::BlockCodeFence) || format.nonBreakableLines())
            kind = QStringLiteral("code");
        if (QTextCursor(block).currentTable()) kind = QStringLiteral("cell");
        QString text;
        for (auto part = block.begin(); !part.atEnd(); ++part) {
            const QTextCharFormat chars = part.fragment().charFormat();
            text += part.fragment().text();
            if (chars.fontFixedPitch()) text += QLatin1Char('*');
            if (chars.isAnchor()) text += QStringLiteral("[%1]").arg(chars.anchorHref());
        }
        parts.append(kind + QLatin1Char(':') + text);
    }
    return parts.join(QLatin1Char('|'));
}

QString rendered_outline(const QString &markdown)
{
    QTextDocument document;
    QTextCursor cursor(&document);
    append_markdown(cursor, markdown);
    return outline(document);
}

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
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("expected");
        QTest::newRow("heading and paragraph") << "# Top\n\nSome *text*."
                                               << "h1:Top|p:Some text.";
        QTest::newRow("list") << "- a\n- b"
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
                QVERIFY2(!format.hasProperty(QTextFormat::ForegroundBrush),
                         qPrintable(part.fragment().text()));
                QVERIFY2(!format.hasProperty(QTextFormat::BackgroundBrush),
                         qPrintable(part.fragment().text()));
                QVERIFY(!format.isImageFormat());
                if (format.isAnchor()) {
                    ++links;
                    QVERIFY(format.fontUnderline());
                }
            }
        }
        QCOMPARE(links, 2);
    }

    // A line that starts a new block after a blank line ends what came before, unless the reply
    // is inside fenced code there or the line could continue a list.
    void stable_length_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stable");
        QTest::newRow("nothing yet") << "" << 0;
        QTest::newRow("one paragraph") << "just words\nmore words\n" << 0;
        QTest::newRow("second paragraph") << "para\n\nnext\n" << 6;
        QTest::newRow("line not complete") << "para\n\nnext" << 0;
        QTest::newRow("last of several") << "a\n\nb\n\nc\n" << 6;
        QTest::newRow("blank line inside fenced code") << "```\ncode\n\nmore\n" << 0;
        QTest::newRow("after the fence closes") << "```\ncode\n```\n\nafter\n" << 14;
        QTest::newRow("tilde fence not closed by backticks") << "~~~\n```\n\nx\n" << 0;
        QTest::newRow("short closing fence") << "````\na\n```\n\nx\n" << 0;
        QTest::newRow("indented fence opens too") << "   ```\na\n\nx\n" << 0;
        QTest::newRow("list item may continue the list") << "- a\n\n- b\n" << 0;
        QTest::newRow("ordered item may continue the list") << "1. a\n\n2) b\n" << 0;
        QTest::newRow("indented line continues an item") << "- a\n\n  b\n" << 0;
        QTest::newRow("paragraph ends the list") << "- a\n\nafter\n" << 5;
        QTest::newRow("indented code") << "    a\n\n    b\n" << 0;
        QTest::newRow("rule or underline") << "a\n\n---\n" << 0;
        QTest::newRow("number without a marker") << "a\n\n2024 was\n" << 3;
        QTest::newRow("carriage returns") << "a\r\n\r\nb\r\n" << 5;
    }

    void stable_length()
    {
        QFETCH(QString, text);
        QFETCH(int, stable);
        QCOMPARE(stable_markdown_length(text), qsizetype(stable));
    }

    // However the pieces fall and whenever the stream is drawn, the reply ends up as the whole
    // text drawn at once.
    void stream_matches_the_whole_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("rich") << RICH;
        QTest::newRow("fence never closed") << "Intro\n\n```\ncode\n\n# not a heading\n";
        QTest::newRow("loose list") << "- a\n\n- b\n\n- c\n\nend\n";
        QTest::newRow("ordered list with a gap") << "1. a\n\n2. b\n\nafter\n\n3. c\n";
        QTest::newRow("quote then paragraph") << "> a\n> b\n\nc\n\n> d\n";
    }

    void stream_matches_the_whole()
    {
        QFETCH(QString, markdown);
        QTextDocument whole;
        whole.setPlainText(QStringLiteral("header\u2028"));
        QTextCursor at(&whole);
        at.movePosition(QTextCursor::End);
        at.deletePreviousChar();
        append_markdown(at, markdown);
        QTextDocument streamed;

        QRandomGenerator random(3);
        for (int round = 0; round < 4; ++round) {
            streamed.setPlainText(QStringLiteral("header\u2028"));
            MarkdownStream stream;
            stream.start(&streamed);
            for (qsizetype i = 0; i < markdown.size();) {
                const qsizetype length = std::min<qsizetype>(random.bounded(1, 9), markdown.size() - i);
                stream.add(markdown.mid(i, length));
                i += length;
                if (random.bounded(4) == 0) stream.flush();
            }
            stream.finish();
            QCOMPARE(outline(streamed), outline(whole));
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
        view.show_session(blocks);
        QVERIFY(view.toPlainText().contains(QStringLiteral("**bold**")));
        view.set_rendered(true);
        view.show_session(blocks);
        QTRY_VERIFY(!view.rendering());
        const QString text = view.toPlainText();
        QVERIFY(!text.contains(QStringLiteral("**")));
        QVERIFY(!text.contains(QStringLiteral("```")));
        QCOMPARE(text.count(QStringLiteral("code ")), 60);
        const QString shape = outline(*view.document());
        QVERIFY2(shape.startsWith(
                     QStringLiteral("p:model-0\u2028t0|h2:Part 0|li1:bold item|code:code 0*|p:model-1")),
                 qPrintable(shape.left(200)));
        QVERIFY(shape.endsWith(QStringLiteral("h2:Part 59|li1:bold item|code:code 59*")));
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
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QTextCursor end(view.document());
        end.movePosition(QTextCursor::End);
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
        for (const QString &piece :
             {QStringLiteral("# Ti"), QStringLiteral("tle\n\n```\n"), QStringLiteral("x\n")})
            view.append_piece(piece);
        view.settle();
        QCOMPARE(outline(*view.document()), QStringLiteral("p:\u2028\u2028model|h1:Title|code:x*"));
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
        view.open_url = [&](const QUrl &url) { asked.append(url); };
        view.show_session({{QStringLiteral("#6f8cff"), QStringLiteral("m"), QStringLiteral("t"),
                            QStringLiteral("[the link](%1)").arg(href)}});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTRY_VERIFY(!view.rendering());
        const QString before = view.toPlainText();
        QTextCursor link = view.document()->find(QStringLiteral("the link"));
        QVERIFY(!link.isNull());
        link.setPosition(link.selectionStart() + 3);
        const QPoint at = view.cursorRect(link).center();
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(asked, opened ? QList<QUrl>{QUrl(href)} : QList<QUrl>{});
        QCOMPARE(view.toPlainText(), before);
    }
};

QTEST_MAIN(TestMarkdownRender)
#include "test_markdown_render.moc"
