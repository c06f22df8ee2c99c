/*
 * Checks that ConversationView reaches the same document by different routes. Views are filled
 * once by the route under test and once by a plainer one, and difference() walks both documents
 * and returns the first mismatch as text. A session drawn from blocks is held against its HTML
 * handed to show_session_html, and streamed pieces against the same pieces inserted one by one;
 * there settle() has to come before the comparison, because streaming splits long paragraphs. A
 * last test checks the plain text a turn leaves with and without a reply. Random input comes from
 * fixed seeds.
 */
#include "gui/conversation/conversation_view.h"

#include <QRandomGenerator>
#include <QTextBlock>
#include <QtTest>

using Blocks = QList<ConversationView::Block>;
// Lets the list be a column of a QtTest data table, which addColumn<Blocks> and QFETCH need. The
// macro specialises a Qt template, so it stands at global scope, ahead of the unnamed namespace.
Q_DECLARE_METATYPE(Blocks)

namespace {

ConversationView::Block message(const QString &content, const QString &speaker = QStringLiteral("model"),
                                const QString &timestamp = QStringLiteral("2024-01-01T00:00:00+00:00"))
{
    // Filled by position: colour, speaker, time, text. The parameters come text first, so that a
    // row may leave out the rest; two strings swapped here would still compile.
    return {QStringLiteral("#6f8cff"), speaker, timestamp, content};
}

// Puts the blocks' own HTML end to end with nothing between them, so a session without blocks
// gives an empty string.
QString joined_html(const Blocks &blocks)
{
    QString html;
    for (const ConversationView::Block &block : blocks)
        html += ConversationView::block_html(block);
    return html;
}

// Empty when the documents hold the same blocks, formats and fragments; else the first difference.
QString difference(QTextDocument &a, QTextDocument &b)
{
    // The HTML goes first as its message shows both documents whole. The checks after it compare
    // the formats themselves, so a difference that the exported HTML does not show is still found.
    if (a.toHtml() != b.toHtml()) return QStringLiteral("HTML differs:\n%1\n%2").arg(a.toHtml(), b.toHtml());
    if (a.blockCount() != b.blockCount()) return QStringLiteral("block count");
    // Testing x alone is enough: the block counts are equal by now, so y runs out together with
    // it.
    for (QTextBlock x = a.begin(), y = b.begin(); x.isValid(); x = x.next(), y = y.next()) {
        if (x.blockFormat() != y.blockFormat() || x.charFormat() != y.charFormat())
            return QStringLiteral("format of block %1").arg(x.blockNumber());
        QTextBlock::iterator i = x.begin(), j = y.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j)
            if (i.fragment().text() != j.fragment().text() ||
                i.fragment().charFormat() != j.fragment().charFormat())
                return QStringLiteral("fragment \"%1\"").arg(i.fragment().text());
        // The loop stops at the shorter block; an iterator not yet at its end means that the other
        // block has more fragments.
        if (!i.atEnd() || !j.atEnd()) return QStringLiteral("fragments of block %1").arg(x.blockNumber());
    }
    return QString();
}

// Inserts a piece as the view did before it cut long paragraphs.
void insert_plainly(ConversationView &view, const QString &piece)
{
    // insertPlainText writes at the view's cursor, so the cursor is put back at the end before
    // each piece.
    QTextCursor cursor = view.textCursor();
    cursor.movePosition(QTextCursor::End);
    view.setTextCursor(cursor);
    view.insertPlainText(piece);
}

// Cuts text into pieces of one to six UTF-16 units, as bounded(1, 7) leaves out its upper end. The
// last mid() is shortened to what is left, so the pieces joined give the text again even when at
// runs past its end. A cut can fall between the two halves of an emoji, which then arrive in
// separate pieces.
QStringList pieces_of(const QString &text, int seed)
{
    QRandomGenerator random{quint32(seed)};
    QStringList pieces;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype length = random.bounded(1, 7);
        pieces << text.mid(at, length);
        at += length;
    }
    return pieces;
}

// Adds words until there are enough, then left() trims the excess, so the result has exactly
// length UTF-16 units. The end can fall inside a word or even between the halves of the emoji. The
// same seed gives the same text.
QString words(int length, int seed)
{
    static const QStringList list = {QStringLiteral("consensus"), QStringLiteral("the"),
                                     QStringLiteral("évidence"),  QStringLiteral("a"),
                                     QStringLiteral("models"),    QStringLiteral("agree🙂")};
    QRandomGenerator random{quint32(seed)};
    QString text;
    while (text.size() < length)
        text += list.at(random.bounded(int(list.size()))) + QLatin1Char(' ');
    return text.left(length);
}

} // namespace

// QtTest runs the private slots as tests; one whose name ends in _data instead fills the table of
// rows for the test named before that ending, which then runs once for each row.
class TestConversationView : public QObject
{
    Q_OBJECT

private slots:
    void session_matches_the_parsed_html_data();
    void session_matches_the_parsed_html();
    void random_sessions_match_the_parsed_html();
    void streamed_text_matches_plain_insertion_data();
    void streamed_text_matches_plain_insertion();
    void placeholder_gives_way_to_the_reply_data();
    void placeholder_gives_way_to_the_reply();
};

void TestConversationView::session_matches_the_parsed_html_data()
{
    QTest::addColumn<Blocks>("blocks");
    QTest::newRow("empty session") << Blocks{};
    QTest::newRow("one message") << Blocks{message(QStringLiteral("Hello"), QStringLiteral("User"))};
    QTest::newRow("several speakers") << Blocks{
        message(QStringLiteral("q"), QStringLiteral("User")),
        message(QStringLiteral("a")),
        {QStringLiteral("#55b88a"), QStringLiteral("Tavrin"), QStringLiteral("t"), QStringLiteral("r")}};
    QTest::newRow("runs of white space collapse") << Blocks{message(
        QStringLiteral("  a  \t b \u3000\u2003c  "), QStringLiteral(" x  y "), QStringLiteral("\t1  2 "))};
    QTest::newRow("spaces around line feeds")
        << Blocks{message(QStringLiteral("a \n  b\n\n c \n")), message(QStringLiteral("\n\nx"))};
    QTest::newRow("no-break space and line separator")
        << Blocks{message(QStringLiteral("\u00a0 a\u00a0\u00a0b \u2028 c\u2028"))};
    QTest::newRow("markup and references stay text") << Blocks{
        message(QStringLiteral("<b>x</b> &amp; &lt; \"q\" 'a'"), QStringLiteral("<i>"), QStringLiteral("&"))};
    QTest::newRow("beyond U+FFFF and combining marks")
        << Blocks{message(QStringLiteral("🙂 e\u0301 \U0001F600\u200b\ufeff"))};
    QTest::newRow("empty speaker and time") << Blocks{message(QStringLiteral("x"), QString(), QString())};
    // Drawn by parsing the HTML: the parser treats these specially.
    QTest::newRow("empty body") << Blocks{message(QStringLiteral("a")), message(QString())};
    QTest::newRow("body of spaces only") << Blocks{message(QStringLiteral(" \t "))};
    QTest::newRow("carriage return") << Blocks{message(QStringLiteral("a\r\nb"))};
    QTest::newRow("paragraph separator") << Blocks{message(QStringLiteral("a\u2029b"))};
    QTest::newRow("control character") << Blocks{message(QStringLiteral("a\x01 b"))};
    QTest::newRow("unpaired surrogate") << Blocks{message(QString(QChar(0xd800)) + QStringLiteral("a"))};
}

// Draws the same blocks by three routes: built directly, parsed from their HTML under the same
// font and grey, and parsed from HTML that already holds the grey, in a view that is given no note
// colour.
void TestConversationView::session_matches_the_parsed_html()
{
    QFETCH(Blocks, blocks);
    ConversationView built, parsed;
    // The document's settings come from the view, as a parse into the view's document has them;
    // so does the grey of the times, which alone may differ from the session's HTML.
    const QColor grey(0x12, 0x34, 0x56);
    for (ConversationView *view : {&built, &parsed}) {
        view->setFont(QFont(QStringLiteral("DejaVu Serif"), 13));
        view->set_note_color(grey);
    }
    built.show_session(blocks);
    parsed.show_session_html(joined_html(blocks));
    const QString different = difference(*built.document(), *parsed.document());
    QVERIFY2(different.isEmpty(), qPrintable(different));
    // The session's HTML with its grey swapped, drawn as it is, gives the same document.
    QString html = joined_html(blocks);
    // The replacement is the QColor above written in hex: 0x12, 0x34, 0x56 is #123456. The two
    // have to change together.
    html.replace(QStringLiteral("color:#7f8a9b;"), QStringLiteral("color:#123456;"));
    ConversationView as_is;
    as_is.setFont(QFont(QStringLiteral("DejaVu Serif"), 13));
    as_is.show_session_html(html);
    const QString swapped = difference(*built.document(), *as_is.document());
    QVERIFY2(swapped.isEmpty(), qPrintable(swapped));
    // Without a time in the first message there may be no grey text to look for, as in the rows
    // for an empty session and for an empty speaker and time.
    if (!blocks.isEmpty() && !blocks.first().timestamp.isEmpty()) {
        QVERIFY(built.document()->toHtml().contains(QStringLiteral("#123456")));
        QVERIFY(!built.document()->toHtml().contains(QStringLiteral("#7f8a9b")));
    }
    // Retried while events run, so a cursor that reaches its place only after the drawing call has
    // returned still counts.
    QTRY_COMPARE(built.textCursor().position(), parsed.textCursor().position());
}

void TestConversationView::random_sessions_match_the_parsed_html()
{
    // Mixes kinds of white space, markup characters and invisible or wide ones. A carriage return,
    // a paragraph separator and an unpaired surrogate have rows of their own above and are not in
    // the list.
    const QStringList alphabet = {
        QStringLiteral(" "),      QStringLiteral("  "),     QStringLiteral("\n"),
        QStringLiteral("\t"),     QStringLiteral("a"),      QStringLiteral("bc"),
        QStringLiteral("&"),      QStringLiteral("<"),      QStringLiteral("&amp;"),
        QStringLiteral("\u00a0"), QStringLiteral("\u2028"), QStringLiteral("\u3000"),
        QStringLiteral("\u0085"), QStringLiteral("é"),      QStringLiteral("🙂"),
        QStringLiteral("\u200b"), QStringLiteral("\ufeff"), QStringLiteral("\u1680"),
        QStringLiteral("\u202f"), QStringLiteral("\u00ad"),
    };
    QRandomGenerator random(11);
    // bounded(longest) yields 0 to longest - 1, so text(4) joins at most three entries and is
    // sometimes empty, which also tries messages without a speaker, time or body.
    const auto text = [&](int longest) {
        QString result;
        for (int n = random.bounded(longest); n > 0; --n)
            result += alphabet.at(random.bounded(int(alphabet.size())));
        return result;
    };
    // The same two views serve all 300 rounds, so each drawing also has to replace what the round
    // before left.
    ConversationView built, parsed;
    for (int round = 0; round < 300; ++round) {
        // One to three messages a round. C++ does not fix the order in which the three text()
        // arguments are evaluated, so another compiler may draw other sessions from the same seed;
        // both views still get the same blocks.
        Blocks blocks;
        for (int n = random.bounded(1, 4); n > 0; --n)
            blocks << message(text(10), text(4), text(4));
        built.show_session(blocks);
        parsed.show_session_html(joined_html(blocks));
        const QString different = difference(*built.document(), *parsed.document());
        QVERIFY2(different.isEmpty(), qPrintable(different));
    }
}

void TestConversationView::streamed_text_matches_plain_insertion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("before"); // the drawn session's one message; none when empty
    QTest::newRow("one paragraph of 8,000 characters") << words(8000, 1) << QString();
    QTest::newRow("long paragraphs between line feeds")
        << words(3000, 2) + QStringLiteral("\n") + words(2500, 3) + QStringLiteral("\n\n") + words(3000, 4)
        << QString();
    QTest::newRow("into the last message of a drawn session") << words(4000, 5) << QStringLiteral("topic");
    QTest::newRow("short paragraphs") << QStringLiteral("one\ntwo three\n\nfour") << QString();
    QTest::newRow("after a long message")
        << QStringLiteral("Use a library. ") + words(3000, 6) << words(600, 7);
}

// A long paragraph is cut into blocks while it streams; once settled, the document is the one
// that inserting every piece as it is gives.
void TestConversationView::streamed_text_matches_plain_insertion()
{
    QFETCH(QString, text);
    QFETCH(QString, before);
    ConversationView streamed, plain;
    for (ConversationView *view : {&streamed, &plain}) {
        view->resize(420, 300);
        view->show();
        if (!before.isEmpty()) view->show_session({message(before, QStringLiteral("User"))});
        view->begin_turn(QStringLiteral("model"));
    }
    QVERIFY(QTest::qWaitForWindowExposed(&streamed));
    // Kept in a const list because the loop tells the first piece by its address: iterating must
    // hand out the very elements that first() refers to, not copies.
    const QStringList pieces = pieces_of(text, 7);
    for (const QString &piece : pieces) {
        streamed.append_piece(piece);
        // A cut right after a line break would show as an empty line while the text streams.
        for (QTextBlock block = streamed.document()->begin(); block.isValid(); block = block.next())
            QVERIFY2(!block.text().endsWith(QChar::LineSeparator), qPrintable(block.text().right(80)));
        // The first piece takes the placeholder's place: that is the view's, not the cutting's.
        if (&piece == &pieces.first())
            plain.append_piece(piece);
        else
            insert_plainly(plain, piece);
    }
    // Makes sure that the comparison below tests something: with more than 2,000 characters the
    // streamed view must hold extra blocks by now, or nothing was cut and settle() had nothing to
    // join.
    if (text.size() > 2000) QVERIFY(streamed.document()->blockCount() > plain.document()->blockCount());
    streamed.settle();
    const QString different = difference(*streamed.document(), *plain.document());
    // A mismatch may quote the HTML of both documents, thousands of characters each, so the
    // message is shortened.
    QVERIFY2(different.isEmpty(), qPrintable(different.left(2000)));
    QCOMPARE(streamed.toPlainText(), plain.toPlainText());
}

void TestConversationView::placeholder_gives_way_to_the_reply_data()
{
    QTest::addColumn<bool>("rendered");
    QTest::addColumn<bool>("thinks");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("ended"); // why the run ended, given to the view; empty: it goes on
    QTest::addColumn<QString>("expected");
    // toPlainText() gives a line feed for a block's end and for a line separator alike, so the
    // expected texts fix the lines a reader sees, not how the view divides them into blocks.
    QTest::newRow("plain") << false << false << QStringList{QStringLiteral("Six "), QStringLiteral("times.")}
                           << QString() << QStringLiteral("\n\nmodel\nSix times.");
    QTest::newRow("rendered") << true << false << QStringList{QStringLiteral("**Six**")} << QString()
                              << QStringLiteral("\n\nmodel\nSix");
    // Thinking ends right after it begins, hence 0 s.
    QTest::newRow("after thinking") << false << true << QStringList{QStringLiteral("Six")} << QString()
                                    << QStringLiteral("\n\nmodel\nmodel thought for 0 s\nSix");
    // Nothing came: the line stays until the turn's end says why.
    QTest::newRow("no reply yet") << false << false << QStringList{} << QString()
                                  << QStringLiteral("\n\nmodel\ngenerating…\n");
    QTest::newRow("cut off before its reply") << false << false << QStringList{} << QStringLiteral("no reply")
                                              << QStringLiteral("\n\nmodel\nno reply\n");
    // The reason is passed in here too, but must not show, since a reply has come.
    QTest::newRow("ended after its reply") << true << false << QStringList{QStringLiteral("Six")}
                                           << QStringLiteral("no reply") << QStringLiteral("\n\nmodel\nSix");
}

// A finished reply reads as a drawn session does: its heading, then its text.
void TestConversationView::placeholder_gives_way_to_the_reply()
{
    QFETCH(bool, rendered);
    QFETCH(bool, thinks);
    QFETCH(QStringList, pieces);
    QFETCH(QString, ended);
    QFETCH(QString, expected);
    ConversationView view;
    view.set_rendered(rendered);
    view.begin_turn(QStringLiteral("model"));
    if (thinks) {
        view.begin_thinking(QStringLiteral("model"));
        view.end_thinking();
    }
    for (const QString &piece : pieces)
        view.append_piece(piece);
    view.settle();
    // An empty reason stands for a turn still going on: the call is left out, and the
    // "generating…" line has to survive settle().
    if (!ended.isEmpty()) view.end_turn_without_reply(ended);
    QCOMPARE(view.toPlainText(), expected);
}

// Supplies main() with the application object that widgets need. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file, not in a header.
QTEST_MAIN(TestConversationView)
#include "test_conversation_view.moc"
