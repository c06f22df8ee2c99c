/*
 * Builds small sessions, exports them with markdown_bytes and checks the result mostly by reading
 * it back with cmark, not by comparing raw text. Most tests pass the bytes to outline, which
 * parses them and folds the top level into one string, so a single comparison covers both the
 * structure and the order of sections. Tests that need more detail walk the parsed tree
 * themselves, render it to HTML or look at the raw bytes. The last two tests cover save_markdown,
 * once with a folder that has to be created and once with a path that cannot be written.
 */
#include "core/errors.h"
#include "core/transcript/markdown_export.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cmark.h>
#include <memory>

namespace {

using NodePtr = std::unique_ptr<cmark_node, decltype(&cmark_node_free)>;

// The returned pointer owns the whole tree. Nodes reached from it are borrowed and end with it, so
// callers keep the NodePtr in a local variable while they walk. The bytes may be a temporary, as
// they are needed only during the parse.
NodePtr parse(const QByteArray &bytes)
{
    return NodePtr(cmark_parse_document(bytes.constData(), size_t(bytes.size()), CMARK_OPT_DEFAULT),
                   &cmark_node_free);
}

// The text a reader sees in an inline container (a heading, a list item's paragraph).
QString inline_text(cmark_node *node)
{
    QString text;
    // A null node has no first child in cmark, so an empty list item gives an empty string here
    // instead of a crash.
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        switch (cmark_node_get_type(child)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
            text += QString::fromUtf8(cmark_node_get_literal(child));
            break;
        // A break inside a container stays visible as a newline, so a title that kept its line
        // break would not compare equal to one joined with spaces.
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            text += QLatin1Char('\n');
            break;
        default:
            // Emphasis, links and images add only the text inside them; their markers are lost.
            // That is what exposes a missing escape: "*Why*" read as emphasis comes back as "Why"
            // and no longer equals the title.
            text += inline_text(child);
        }
    }
    return text;
}

QString block_kind(cmark_node *node)
{
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        return QStringLiteral("p");
    case CMARK_NODE_HEADING:
        return QStringLiteral("h%1").arg(cmark_node_get_heading_level(node));
    case CMARK_NODE_CODE_BLOCK:
        return QStringLiteral("code");
    case CMARK_NODE_HTML_BLOCK:
        return QStringLiteral("html");
    case CMARK_NODE_THEMATIC_BREAK:
        return QStringLiteral("hr");
    case CMARK_NODE_LIST:
        return QStringLiteral("list");
    case CMARK_NODE_BLOCK_QUOTE:
        return QStringLiteral("quote");
    // A block type not listed above shows as "?", so it breaks the comparison instead of vanishing
    // from the outline.
    default:
        return QStringLiteral("?");
    }
}

// The document's top level in one line: "h1:title", "list(2)", "h2:speaker · time", and
// "quote(p,code)" with the kinds of the blocks a quote holds.
QString outline(const QByteArray &bytes)
{
    const NodePtr document = parse(bytes);
    QStringList parts;
    for (cmark_node *node = cmark_node_first_child(document.get()); node; node = cmark_node_next(node)) {
        const QString kind = block_kind(node);
        if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
            parts.append(kind + QLatin1Char(':') + inline_text(node));
        } else if (cmark_node_get_type(node) == CMARK_NODE_BLOCK_QUOTE) {
            // Goes one level deep only: a quote inside the quote is reported as "quote(quote)",
            // whatever it holds.
            QStringList inside;
            for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
                inside.append(block_kind(child));
            parts.append(QStringLiteral("quote(%1)").arg(inside.join(QLatin1Char(','))));
        } else if (cmark_node_get_type(node) == CMARK_NODE_LIST) {
            QStringList items;
            // Takes just the first block of each item, its paragraph. A list nested in an item is
            // left out, which is why participants_with_roles walks the tree itself.
            for (cmark_node *item = cmark_node_first_child(node); item; item = cmark_node_next(item))
                items.append(inline_text(cmark_node_first_child(item)));
            parts.append(QStringLiteral("list(%1)").arg(items.join(QStringLiteral("; "))));
        } else {
            parts.append(kind);
        }
    }
    return parts.join(QLatin1Char('|'));
}

// An empty model becomes no model at all, the case in which the export has to find another label
// for the speaker.
Message message(const QString &role, const QString &content, const QString &model, const QString &time)
{
    return Message(role, content, model.isEmpty() ? std::nullopt : std::optional(model), time);
}

// The reply under test sits between two fixed messages. "After." is the probe: if the reply's
// markup leaked out of its quote, the heading or the quote of this last message would change or
// disappear from the outline.
Session session_with_reply(const QString &reply)
{
    Session session;
    session.title = QStringLiteral("Pets");
    session.topic = QStringLiteral("Which pet is best?");
    session.selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral")};
    session.messages = {
        message(QStringLiteral("user"), session.topic, QString(), QStringLiteral("t0")),
        message(QStringLiteral("assistant"), reply, QStringLiteral("llama3:8b"), QStringLiteral("t1")),
        message(QStringLiteral("assistant"), QStringLiteral("After."), QStringLiteral("mistral"),
                QStringLiteral("t2"))};
    return session;
}

} // namespace

// Qt Test runs the private slots. A slot ending in _data fills the table for the slot of the same
// name without the suffix, which then runs once per row; the column names must match those given
// to QFETCH.
class TestMarkdownExport : public QObject
{
    Q_OBJECT

private slots:
    // Whatever a reply holds, it stays in its own block quote: the sections after it keep their
    // headings, and the document has one heading per message.
    void reply_is_contained_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("quote");
        QTest::newRow("plain") << "Cats."
                               << "quote(p)";
        // A fence without an end runs to the end of its container. In a quote it stops with the
        // quote; at the top level it would take in the messages that follow.
        QTest::newRow("unclosed fence") << "```python\nprint(1)\n\n# not a heading"
                                        << "quote(code)";
        QTest::newRow("unclosed tilde fence") << "~~~\ncode"
                                              << "quote(code)";
        // A heading from a reply is allowed as long as it is a child of the quote, so it does not
        // count among the document's own headings.
        QTest::newRow("heading line") << "# Big\ntext"
                                      << "quote(h1,p)";
        QTest::newRow("setext underline and rule") << "Title\n===\n\n---"
                                                   << "quote(h1,hr)";
        // Raw, "<pre>" would open an HTML block that blank lines do not end, and "## After" would
        // be swallowed. The expected "p,h2" holds only if the tag is read as text.
        QTest::newRow("unclosed pre block is text") << "<pre>\nx\n\n## After"
                                                    << "quote(p,h2)";
        QTest::newRow("unclosed comment is text") << "<!-- open\n\nmore"
                                                  << "quote(p,p)";
        // Tabs run to column stops counted from the start of the line. After "> " a tab starts at
        // column 2 and reaches the stop at 4, which is two columns of indent where code needs
        // four. Copied unchanged, these lines would become a paragraph.
        QTest::newRow("tab-indented code") << "Code:\n\n\tint x;\n\tint y;"
                                           << "quote(p,code)";
        // The item's text starts at column 3, so the two columns left of a tab after "> " would
        // not reach it, and "more of it" would become a paragraph of its own: "list,p,p".
        QTest::newRow("tab-indented list continuation") << "1. item\n\n\tmore of it\n\nafter"
                                                        << "quote(list,p)";
        QTest::newRow("own quote") << "> quoted\nlazy line"
                                   << "quote(quote)";
        QTest::newRow("indented code") << "    int x;"
                                       << "quote(code)";
        // "b" continues the paragraph of "a" without indent, and the change from bullet to number
        // starts a second list.
        QTest::newRow("list with lazy line") << "- a\nb\n\n1. c"
                                             << "quote(list,list)";
        // Both "\r\n" and a lone "\r" end a line, so "b\rc" is one paragraph of two lines, and
        // each of them needs its own quote mark.
        QTest::newRow("carriage returns") << "a\r\n\r\nb\rc"
                                          << "quote(p,p)";
        QTest::newRow("blank lines around") << "\n\nmiddle\n\n"
                                            << "quote(p)";
        QTest::newRow("ends in a backslash") << "line \\"
                                             << "quote(p)";
    }

    void reply_is_contained()
    {
        QFETCH(QString, reply);
        QFETCH(QString, quote);
        // Only the quote of the llama3:8b reply varies by row; everything around it must stay the
        // same whatever the reply holds.
        QCOMPARE(
            outline(markdown_bytes(session_with_reply(reply))),
            QStringLiteral("h1:Pets|list(Mode: Discussion; Participants: llama3:8b, mistral)|h2:Topic|"
                           "quote(p)|h2:User · t0|quote(p)|h2:llama3:8b · t1|%1|h2:mistral · t2|quote(p)")
                .arg(quote));
    }

    // Titles, model names and times are shown exactly as they are, whatever markup they hold.
    void single_line_texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("emphasis and code") << "*Why* _not_ `this`";
        // Unescaped, "&amp;" would come back as "&".
        QTest::newRow("html and entity") << "<b>bold</b> &amp; &copy";
        // Unescaped, this would come back as "a c", the link's text and the image's description.
        QTest::newRow("link and image") << "[a](b) ![c](d)";
        // Hashes at the end of a heading line count as its closing mark, so an unescaped " ##"
        // would be dropped from the title.
        QTest::newRow("closing hashes") << "Rank #1 ##";
        // Plain CommonMark gives pipes and tildes no meaning here; the row makes sure that any
        // escapes put before them read back as the same characters.
        QTest::newRow("table and strike") << "a | b ~~c~~";
        // A backslash before punctuation is an escape: "\*" copied as it is would come back as
        // "*".
        QTest::newRow("backslashes") << "C:\\path\\*";
        QTest::newRow("non-ASCII") << "Почему 😀 ΣΑΣ";
    }

    void single_line_texts()
    {
        QFETCH(QString, text);
        Session session;
        session.title = text;
        session.selected_models = {text};
        // One text serves as title, model and time, so each row checks these places at once. A
        // single arg call fills every %1 and does not look for markers in the text it inserts.
        session.messages = {message(QStringLiteral("assistant"), QStringLiteral("x"), text, text)};
        QCOMPARE(
            outline(markdown_bytes(session)),
            QStringLiteral("h1:%1|list(Mode: Discussion; Participants: %1)|h2:%1 · %1|quote(p)").arg(text));
    }

    void line_breaks_in_a_title_become_spaces()
    {
        Session session;
        // "\r\n" has to give one space, not two.
        session.title = QStringLiteral("one\ntwo\r\nthree");
        QCOMPARE(outline(markdown_bytes(session)), QStringLiteral("h1:one two three|list(Mode: Discussion)"));
    }

    // Speakers as the live view labels them; remarks and reports are marked.
    void speakers_and_marks()
    {
        Session session;
        session.title = QStringLiteral("T");
        // With no mode set, the "Mode" fact is left out of the list.
        session.conversation_mode.clear();
        // Each message covers one labelling case: the first user message is plain "User" and the
        // later one a remark; a missing model falls back to a fixed name; a missing time drops the
        // " · "; empty content leaves a heading without a quote. The participants are just "m", so
        // the model that wrote a report is not counted.
        session.messages = {
            message(QStringLiteral("user"), QStringLiteral("topic"), QString(), QStringLiteral("a")),
            message(QStringLiteral("assistant"), QStringLiteral("r"), QString(), QString()),
            message(QStringLiteral("user"), QStringLiteral("remark"), QString(), QStringLiteral("b")),
            message(QStringLiteral("report"), QStringLiteral("done"), QString(), QStringLiteral("c")),
            message(QStringLiteral("report"), QStringLiteral("done"), QStringLiteral("judge"),
                    QStringLiteral("d")),
            message(QStringLiteral("assistant"), QString(), QStringLiteral("m"), QStringLiteral("e"))};
        QCOMPARE(outline(markdown_bytes(session)),
                 QStringLiteral("h1:T|list(Participants: m)|h2:User · a|quote(p)|h2:AI|quote(p)|h2:User "
                                "(remark) · b|quote(p)|"
                                "h2:Tavrin (report) · c|quote(p)|h2:judge (report) · d|quote(p)|h2:m · e"));
    }

    // A transcript read from HTML has no model list: the models that spoke are the participants.
    void participants_from_speakers()
    {
        Session session;
        session.title = QStringLiteral("T");
        // Names keep the order in which they first spoke and appear once: b-model, a-model,
        // b-model gives "b-model, a-model", neither sorted nor repeated.
        session.messages = {
            message(QStringLiteral("user"), QStringLiteral("q"), QString(), QString()),
            message(QStringLiteral("assistant"), QStringLiteral("a"), QStringLiteral("b-model"), QString()),
            message(QStringLiteral("assistant"), QStringLiteral("a"), QStringLiteral("a-model"), QString()),
            message(QStringLiteral("assistant"), QStringLiteral("a"), QStringLiteral("b-model"), QString())};
        QVERIFY(
            outline(markdown_bytes(session))
                .startsWith(QStringLiteral("h1:T|list(Mode: Discussion; Participants: b-model, a-model)|")));
    }

    // How the rounds ran and that verdicts were checked twice join the facts, only when they did.
    void how_rounds_ran()
    {
        Session session = session_with_reply(QStringLiteral("Cats."));
        const QString ordinary = QString::fromUtf8(markdown_bytes(session));
        QVERIFY(!ordinary.contains(QStringLiteral("- Rounds:")));
        session.rounds = ROUNDS_INDEPENDENT_FIRST;
        session.judge = QStringLiteral("j");
        session.judge_check = true;
        const QString text = QString::fromUtf8(markdown_bytes(session));
        // The raw text pins the two facts as neighbouring lines in this order; the outline below
        // then shows that they belong to the same list as the mode and participants.
        QVERIFY2(text.contains(
                     QStringLiteral("\n- Rounds: Independent first round\n- Verdicts: checked twice, the "
                                    "answers' order reversed\n")),
                 qPrintable(text));
        QVERIFY(outline(markdown_bytes(session))
                    .startsWith(QStringLiteral(
                        "h1:Pets|list(Mode: Discussion; Participants: llama3:8b, mistral; Rounds: "
                        "Independent first round; Verdicts: checked twice, the answers' order "
                        "reversed)|")));
    }

    // Roles, where any participant has one, follow each name in a list of their own.
    void participants_with_roles()
    {
        Session session = session_with_reply(QStringLiteral("Cats."));
        // The role holds outer spaces, a line break and markup: it must come out trimmed, on one
        // line and with its asterisks as text.
        session.participants[QStringLiteral("mistral")].role =
            QStringLiteral("  The *sceptic*:\nasks for proof. ");
        // This participant has settings but no role, so the name must stand alone, without a dash.
        session.participants[QStringLiteral("llama3:8b")].temperature = 0.3;
        const NodePtr document = parse(markdown_bytes(session));
        // The facts list follows the title. Its first item is the mode and its second the
        // participants, whose names sit in a nested list after the paragraph "Participants:".
        cmark_node *facts = cmark_node_next(cmark_node_first_child(document.get()));
        QCOMPARE(cmark_node_get_type(facts), CMARK_NODE_LIST);
        cmark_node *item = cmark_node_next(cmark_node_first_child(facts));
        QCOMPARE(inline_text(cmark_node_first_child(item)), QStringLiteral("Participants:"));
        cmark_node *names = cmark_node_last_child(item);
        QCOMPARE(cmark_node_get_type(names), CMARK_NODE_LIST);
        QStringList texts;
        for (cmark_node *name = cmark_node_first_child(names); name; name = cmark_node_next(name))
            texts.append(inline_text(cmark_node_first_child(name)));
        QCOMPARE(texts, (QStringList{QStringLiteral("llama3:8b"),
                                     QStringLiteral("mistral — The *sceptic*: asks for proof.")}));
        // The sections after the list are untouched.
        QVERIFY(outline(markdown_bytes(session))
                    .endsWith(QStringLiteral("|h2:Topic|quote(p)|h2:User · t0|quote(p)|"
                                             "h2:llama3:8b · t1|quote(p)|h2:mistral · "
                                             "t2|quote(p)")));
    }

    // A reply's code block reads back with its language and its exact lines.
    void code_block_survives()
    {
        // The blank line must not end the quote, the tab must come back as a tab, and "<b>" must
        // carry no escapes, since backslashes and entities are not decoded inside code.
        const QString code = QStringLiteral("def f(x):\n    return x * 2  # <b>\n\n\tprint(f(1))\n");
        const NodePtr document = parse(markdown_bytes(session_with_reply(
            QStringLiteral("Here:\n\n```python\n") + code + QStringLiteral("```\nDone."))));
        QList<cmark_node *> blocks;
        cmark_iter *iter = cmark_iter_new(document.get());
        // The iterator goes through the whole tree, which is needed because the code block lies
        // inside a quote and not at the top level.
        for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;)
            if (event == CMARK_EVENT_ENTER &&
                cmark_node_get_type(cmark_iter_get_node(iter)) == CMARK_NODE_CODE_BLOCK)
                blocks.append(cmark_iter_get_node(iter));
        // Freed before the checks, because a failing QCOMPARE returns from the function at once.
        // The collected nodes belong to the document and stay valid.
        cmark_iter_free(iter);
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(QString::fromUtf8(cmark_node_get_fence_info(blocks.first())), QStringLiteral("python"));
        QCOMPARE(QString::fromUtf8(cmark_node_get_literal(blocks.first())), code);
    }

    // The document read back as HTML by a renderer that keeps raw HTML: every message's heading
    // and text are there in order, no tag of a reply is (so none can hide what follows), and each
    // link goes to the address its own message gave it.
    void document_reads_back_as_html()
    {
        // Link definitions apply to a whole CommonMark document and the first one for a label
        // wins. Several messages here define [1] differently, so copied unchanged they would all
        // lead to the first address. Labels ignore case, so [Docs][] finds [docs].
        Session session = session_with_reply(
            QStringLiteral("See [the docs][1] and [1], or [Docs][].\n\n[1]: https://one.example/a\n"
                           "[docs]: <https://one.example/docs> \"Docs\""));
        // The time is built from the size before the append. Three messages exist already, so the
        // added ones are t3 to t6.
        const auto add = [&](const QString &content) {
            session.messages.append(message(QStringLiteral("assistant"), content, QStringLiteral("mistral"),
                                            QStringLiteral("t%1").arg(session.messages.size())));
        };
        // The definition is indented and split over two lines, which is still a valid one.
        add(QStringLiteral(
            "Also [this][1] and [inline](https://inline.example) and <https://auto.example>.\n\n"
            "  [1]:\n  https://two.example/b"));
        // No definition of its own: [1] must stay text here, although other messages define that
        // label.
        add(QStringLiteral("Open <!-- never closed\n\nand <textarea> too, `<b>` in code, [1] undefined."));
        // The first "[1]:" line is code and defines nothing; the link must take the address from
        // the last line.
        add(QStringLiteral("```\n[1]: not a definition <i>\n```\n\n    <script>x</script>\n\nLast [1].\n\n"
                           "[1]: https://three.example/c"));
        add(QStringLiteral("Tail."));
        const QByteArray bytes = markdown_bytes(session);
        const NodePtr document = parse(bytes);
        // With this option raw HTML passes through, so an unescaped tag from a reply would turn up
        // as a tag in the output. The string is allocated by cmark and freed before the checks,
        // which may return early.
        char *rendered = cmark_render_html(document.get(), CMARK_OPT_UNSAFE);
        const QString html = QString::fromUtf8(rendered);
        free(rendered);

        // "!" and "?" are part of the name so that comments and declarations are caught as well:
        // "<!--" gives "!--". Escaped text starts with "&lt;" and does not match.
        static const QRegularExpression tag(QStringLiteral("<(/?)([A-Za-z0-9!?-]+)"));
        const QStringList own = {"h1", "h2", "p", "blockquote", "ul", "li", "a", "code", "pre", "em"};
        for (auto match = tag.globalMatch(html); match.hasNext();) {
            const QString name = match.next().captured(2);
            QVERIFY2(own.contains(name), qPrintable(name + QStringLiteral(" in ") + html));
        }

        QStringList headings;
        static const QRegularExpression heading(QStringLiteral("<h2>(.*?)</h2>"));
        for (auto match = heading.globalMatch(html); match.hasNext();)
            headings.append(match.next().captured(1));
        QCOMPARE(headings, (QStringList{"Topic", "User · t0", "llama3:8b · t1", "mistral · t2",
                                        "mistral · t3", "mistral · t4", "mistral · t5", "mistral · t6"}));

        QStringList addresses;
        static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
        for (auto match = href.globalMatch(html); match.hasNext();)
            addresses.append(match.next().captured(1));
        // Three links come from the first reply, three from the second and one from the message
        // with the code blocks. The undefined [1] adds none.
        QCOMPARE(addresses,
                 (QStringList{"https://one.example/a", "https://one.example/a", "https://one.example/docs",
                              "https://two.example/b", "https://inline.example", "https://auto.example",
                              "https://three.example/c"}));

        for (const char *text :
             {"&lt;!-- never closed", "&lt;textarea&gt; too", "<code>&lt;b&gt;</code>", "[1] undefined",
              "[1]: not a definition &lt;i&gt;", "<code>&lt;script&gt;x&lt;/script&gt;", "Tail."})
            QVERIFY2(html.contains(QString::fromUtf8(text)), text);
        QVERIFY(html.indexOf(QStringLiteral("never closed")) < html.indexOf(QStringLiteral("Tail.")));
    }

    void topic_of_several_lines()
    {
        Session session;
        session.title = QStringLiteral("T");
        // The topic is quoted like a reply, so its heading stays inside the quote, and the section
        // is there even without messages.
        session.topic = QStringLiteral("# First\n\nSecond");
        QCOMPARE(outline(markdown_bytes(session)),
                 QStringLiteral("h1:T|list(Mode: Discussion)|h2:Topic|quote(h1,p)"));
    }

    void bytes_are_utf8_without_bom()
    {
        Session session = session_with_reply(QStringLiteral("naïve 😀"));
        // The heading mark comes before the title, so even a title that begins with U+FEFF leaves
        // "# " as the first bytes of the file.
        session.title = QString(QChar(0xfeff)) + QStringLiteral("Pets");
        const QByteArray bytes = markdown_bytes(session);
        QVERIFY(bytes.startsWith("# "));
        // The file ends in exactly one newline.
        QVERIFY(bytes.endsWith("\n") && !bytes.endsWith("\n\n"));
        QVERIFY(bytes.contains("> naïve 😀\n"));
    }

    void save_writes_the_file()
    {
        QTemporaryDir folder;
        // The folder "new" does not exist yet, so saving has to create it.
        const QString path = folder.filePath(QStringLiteral("new/Pets.md"));
        const Session session = session_with_reply(QStringLiteral("Cats."));
        save_markdown(session, path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is opened without text mode, so line ends changed on writing would show up as a
        // difference.
        QCOMPARE(file.readAll(), markdown_bytes(session));
    }

    void save_failure_keeps_no_partial_file()
    {
        QTemporaryDir folder;
        // A folder where the file should be.
        const QString path = folder.filePath(QStringLiteral("Pets.md"));
        // A folder at the target path makes the write fail without relying on file permissions.
        QVERIFY(QDir().mkpath(path));
        try {
            save_markdown(session_with_reply(QStringLiteral("Cats.")), path);
            QFAIL("no error");
        } catch (const StoreError &e) {
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        }
        // The failed save must leave what was at the path as it was.
        QVERIFY(QFileInfo(path).isDir());
    }
};

// Runs without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(TestMarkdownExport)
#include "test_markdown_export.moc"
