/*
 * Checks the HTML page written for a session byte by byte, and checks the session read back from
 * such a page or from a foreign or damaged one. Most tests are pairs: the function ending in _data
 * adds named columns and rows, and Qt Test then calls its partner once per row, which fetches the
 * columns by name. Messages are compared as lines of text made by describe(), so a row states its
 * expected entries as strings. Tests of files go through SessionManager inside a TempHome, while
 * the others call the renderer, the parser and the reference decoder directly on values in memory.
 */
#include "core/errors.h"
#include "core/store/session_manager.h"
#include "core/transcript/html_transcript.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// Columns of test data are kept as QVariant, so addColumn and QFETCH need these types known to the
// meta-type system. The macro has to stand outside any namespace and before the first use of the
// type as a column.
Q_DECLARE_METATYPE(Session)
Q_DECLARE_METATYPE(Participants)

namespace {

// One time has no fraction and the other has microseconds. Timestamps are handled as plain text,
// so both forms must come back from a page character for character.
const QString T0 = QStringLiteral("2024-05-01T10:00:00+00:00");
const QString T1 = QStringLiteral("2024-05-01T10:00:05.123456+00:00");

// A user message has no model at all, which describe() shows differently from a model with an
// empty name.
Message user(const QString &content, const QString &timestamp = T0)
{
    return Message(QStringLiteral("user"), content, std::nullopt, timestamp);
}

// Takes any role, and an optional model so that rows can tell a missing model (std::nullopt) from
// an empty name (QString()). The page rules are tested with both.
Message reply(const QString &role, std::optional<QString> model, const QString &content,
              const QString &timestamp = T1)
{
    return Message(role, content, std::move(model), timestamp);
}

Message assistant(const QString &model, const QString &content, const QString &timestamp = T1)
{
    return reply(QStringLiteral("assistant"), model, content, timestamp);
}

// Fields not set here keep the defaults of Session, so a row differs from an empty session just in
// what it names.
Session session_of(const QString &title, const QString &topic, const QList<Message> &messages = {})
{
    Session session;
    session.title = title;
    session.topic = topic;
    session.messages = messages;
    return session;
}

// One line per entry, so that a failing comparison shows what differs.
QString describe(const Message &message)
{
    // The texts go into one arg() call, which fills all the places in a single pass, so a "%1"
    // inside a message is not replaced in turn. A user message "x" at T0 becomes "user [no model]
    // 2024-05-01T10:00:00+00:00: x", while an empty model name gives "[]".
    return QStringLiteral("%1 [%2] %3: %4")
        .arg(message.role, message.model ? *message.model : QStringLiteral("no model"), message.timestamp,
             message.content);
}

// Comparing string lists lets QCOMPARE report the first differing entry as readable text.
QStringList describe(const QList<Message> &messages)
{
    QStringList lines;
    for (const Message &message : messages)
        lines << describe(message);
    return lines;
}

// Expected lines are built through describe() too, so its format can change without touching the
// rows.
QString entry(const QString &role, const QString &model, const QString &timestamp, const QString &content)
{
    return describe(Message(role, content, model, timestamp));
}

// Needed beside entry(), which takes a plain string as model and so cannot express a missing one.
QString user_entry(const QString &timestamp, const QString &content)
{
    return describe(Message(QStringLiteral("user"), content, std::nullopt, timestamp));
}

QByteArray read_data_file(const QString &name)
{
    // TAVRIN_TEST_DATA has to be a string literal defined by the build, because it is joined to
    // "/" at compile time.
    QFile file(QStringLiteral(TAVRIN_TEST_DATA "/") + name);
    // qFatal ends the whole run instead of failing one row, so a missing file cannot pass for an
    // empty expected page.
    if (!file.open(QIODevice::ReadOnly)) qFatal("missing test data %s", qPrintable(name));
    return file.readAll();
}

// The arguments go in unescaped. Rows rely on this to place raw tags, references and even closing
// markers inside an entry.
QByteArray article(const QByteArray &word, const QByteArray &speaker, const QByteArray &timestamp,
                   const QByteArray &content)
{
    return "<article class=\"message " + word + "\"><div class=\"speaker\">" + speaker +
           "</div><div class=\"timestamp\">" + timestamp + "</div><div class=\"content\">" + content +
           "</div></article>";
}

// The topic text starts after the first <br>, so the heading "Topic" does not become part of it.
// The text is inserted unescaped, as in article().
QByteArray topic_section(const QByteArray &topic)
{
    return "<section class=\"topic\"><strong>Topic</strong><br>" + topic + "</section>";
}

} // namespace

// Keeps no fields, so the tests share no state and each one builds its own sessions and folders.
class TestHtmlTranscript : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs private slots as tests and finds the rows of a test by its name plus "_data".
    // Renaming one of a pair without the other leaves the test without its rows, and QFETCH then
    // fails.
    void whole_page_data();
    void whole_page();
    void line_feeds_kept_outside_topic_and_contents_data();
    void line_feeds_kept_outside_topic_and_contents();
    void round_trip_data();
    void round_trip();
    void settings_not_restored();
    void how_rounds_ran();
    void participants_block();
    void participants_round_trip_data();
    void participants_round_trip();
    void read_page_data();
    void read_page();
    void invalid_utf8_data();
    void invalid_utf8();
    void references_data();
    void references();
    void save_html_writes_file_without_touching_session();
    void save_html_failure_data();
    void save_html_failure();
    void import_html_failure_data();
    void import_html_failure();
};

void TestHtmlTranscript::whole_page_data()
{
    // Values streamed into a row must follow the order and types of the columns. A plain string
    // literal arrives as a QString read from UTF-8, which is why byte columns further down wrap
    // theirs in QByteArray.
    QTest::addColumn<Session>("session");
    QTest::addColumn<QString>("expected_file");

    // The title holds all five characters that need escaping in HTML: &, the double quote, <, >
    // and the apostrophe.
    Session full = session_of(QStringLiteral("Cats & \"dogs\" <vs> 'birds'"),
                              QStringLiteral("Which pet is best?\nMind cost & care."));
    full.conversation_mode = QStringLiteral("Adversarial Review");
    full.selected_models = {QStringLiteral("llama3:8b"), QStringLiteral("mistral<7b>")};
    // The entries cover the combinations of role and model: a user that has a model, an assistant
    // without one, a role other than user and assistant with an empty model, and a report.
    full.messages = {
        reply(QStringLiteral("user"), QStringLiteral("ghost"),
              QStringLiteral("Which pet is best?\nMind cost & care."), T0),
        assistant(QStringLiteral("llama3:8b"), QStringLiteral("Cats.\n\nThey're <quiet> & naïve 😀")),
        reply(QStringLiteral("assistant"), std::nullopt, QStringLiteral("No name."),
              QStringLiteral("2024-05-01T10:00:09+00:00")),
        reply(QStringLiteral("system"), QString(), QStringLiteral("Odd role."),
              QStringLiteral("2024-05-01T10:00:10+00:00")),
        reply(QStringLiteral("report"), QStringLiteral("Tavrin"), QStringLiteral("Consensus: \"cats\"."),
              QStringLiteral("2024-05-01T10:00:11+00:00")),
    };
    QTest::newRow("escaped texts, every kind of entry") << full << "transcript_full.html";
    // A session with nothing set must still give a complete page, so this row pins the form of the
    // empty parts.
    QTest::newRow("no models and no entries") << Session() << "transcript_empty.html";
}

void TestHtmlTranscript::whole_page()
{
    QFETCH(Session, session);
    QFETCH(QString, expected_file);
    // The comparison is on bytes, so a change of indentation, style or line endings in the page
    // fails here. A wanted change of the page needs the data files renewed with it.
    QCOMPARE(render_html_transcript(session), read_data_file(expected_file));
}

void TestHtmlTranscript::line_feeds_kept_outside_topic_and_contents_data()
{
    QTest::addColumn<Session>("session");
    QTest::addColumn<QString>("expected_fragment");

    // Outside the topic and the contents a line feed is written as it is. Turning it into <br>
    // would lose it on reading, where tags are removed from a title.
    Session title = session_of(QStringLiteral("a\nb"), QString());
    QTest::newRow("title") << title << "<h1>a\nb</h1>\n";
    Session mode;
    mode.conversation_mode = QStringLiteral("Debate\nnow");
    // The fragment starts with the text that stands before the mode in the header, so a change of
    // that text must be followed here.
    QTest::newRow("mode") << mode << "0.1.9 \u00B7 Debate\nnow \u00B7 Models";
    Session models;
    models.selected_models = {QStringLiteral("a\nb"), QStringLiteral("c")};
    QTest::newRow("model names") << models << "Models: a\nb, c</div>";
    QTest::newRow("speaker") << session_of(QString(), QString(),
                                           {assistant(QStringLiteral("m\nn"), QString())})
                             << "<div class=\"speaker\">m\nn</div>";
    QTest::newRow("timestamp") << session_of(QString(), QString(), {user(QString(), QStringLiteral("t\n1"))})
                               << "<div class=\"timestamp\">t\n1</div>";
    // Just the line feed turns into <br>: "a\r\nb\rc" becomes "a\r<br>b\rc". The carriage return
    // left before the tag explains the doubled line break in the round trip of such a topic.
    QTest::newRow("carriage return in topic stays")
        << session_of(QString(), QStringLiteral("a\r\nb\rc")) << "<br>a\r<br>b\rc</section>";
    QTest::newRow("carriage return in content stays")
        << session_of(QString(), QString(), {user(QStringLiteral("a\r\nb\rc"))})
        << "<div class=\"content\">a\r<br>b\rc</div>";
}

void TestHtmlTranscript::line_feeds_kept_outside_topic_and_contents()
{
    QFETCH(Session, session);
    QFETCH(QString, expected_fragment);
    const QString page = QString::fromUtf8(render_html_transcript(session));
    // On failure the whole page is printed, since a missing fragment alone would not show what was
    // written instead.
    QVERIFY2(page.contains(expected_fragment), qPrintable(page));
}

void TestHtmlTranscript::round_trip_data()
{
    QTest::addColumn<Session>("session");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("title, topic and entries")
        << session_of(QStringLiteral("Pets"), QStringLiteral("Cats or dogs?"),
                      {user(QStringLiteral("Cats or dogs?")),
                       assistant(QStringLiteral("llama3"), QStringLiteral("Cats."))})
        << "Pets"
        << "Cats or dogs?"
        << QStringList{
               user_entry(T0, QStringLiteral("Cats or dogs?")),
               entry(QStringLiteral("assistant"), QStringLiteral("llama3"), T1, QStringLiteral("Cats."))};
    // The space after the blank line stays, because trimming reaches just the two ends of the
    // text, not the start of its inner lines.
    QTest::newRow("line feeds restored in topic and contents")
        << session_of(QStringLiteral("T"), QStringLiteral("one\ntwo\n\nthree"),
                      {assistant(QStringLiteral("m"), QStringLiteral("a\nb\n\n c"))})
        << "T"
        << "one\ntwo\n\nthree"
        << QStringList{
               entry(QStringLiteral("assistant"), QStringLiteral("m"), T1, QStringLiteral("a\nb\n\n c"))};
    // The text contains the very markers that end an entry. Used as title, topic, speaker,
    // timestamp and content at once, it comes back whole only if each of these places is escaped
    // when written and decoded when read.
    const QString markup = QStringLiteral("1 < 2 > 0 & \"q\" 'a' &amp; </div></article> <br>");
    QTest::newRow("markup characters come back unchanged")
        << session_of(markup, markup, {assistant(markup, markup, markup)}) << markup << markup
        << QStringList{entry(QStringLiteral("assistant"), markup, markup, markup)};
    // The white space is still in the page and is dropped on reading. It includes the no-break
    // space U+00A0 and the ideographic space U+3000, so trimming ASCII blanks alone would fail
    // here.
    QTest::newRow("surrounding white space trimmed, no-break space too")
        << session_of(QStringLiteral(" \u00A0Title\u3000"), QStringLiteral("\n topic \n"),
                      {assistant(QStringLiteral(" m "), QStringLiteral("\u00A0\n content \t"),
                                 QStringLiteral(" 2024 "))})
        << "Title"
        << "topic"
        << QStringList{entry(QStringLiteral("assistant"), QStringLiteral("m"), QStringLiteral("2024"),
                             QStringLiteral("content"))};
    // The reader takes no entry of class "report", so the writer has to mark a report as an
    // assistant entry. The role is lost on the way, and the speaker's name is what remains.
    QTest::newRow("report entry comes back as assistant of Tavrin")
        << session_of(QStringLiteral("T"), QString(),
                      {reply(QStringLiteral("report"), QStringLiteral("Tavrin"), QStringLiteral("Agreed."))})
        << "T" << QString()
        << QStringList{
               entry(QStringLiteral("assistant"), QStringLiteral("Tavrin"), T1, QStringLiteral("Agreed."))};
    // The name "AI" comes from the writer. The reader leaves an empty speaker empty, as a row of
    // read_page_data shows.
    QTest::newRow("assistant without model or with an empty one comes back as AI")
        << session_of(QStringLiteral("T"), QString(),
                      {reply(QStringLiteral("assistant"), std::nullopt, QStringLiteral("x")),
                       reply(QStringLiteral("assistant"), QString(), QStringLiteral("y"))})
        << "T" << QString()
        << QStringList{entry(QStringLiteral("assistant"), QStringLiteral("AI"), T1, QStringLiteral("x")),
                       entry(QStringLiteral("assistant"), QStringLiteral("AI"), T1, QStringLiteral("y"))};
    // The model "m" of a user entry is lost, because a user entry is read without a model whatever
    // its speaker says.
    QTest::newRow("user entry comes back without model, other roles as assistant")
        << session_of(QStringLiteral("T"), QString(),
                      {reply(QStringLiteral("user"), QStringLiteral("m"), QStringLiteral("x"), T0),
                       reply(QStringLiteral("system"), QStringLiteral("s"), QStringLiteral("y"))})
        << "T" << QString()
        << QStringList{user_entry(T0, QStringLiteral("x")),
                       entry(QStringLiteral("assistant"), QStringLiteral("s"), T1, QStringLiteral("y"))};
    // In the title the pair \r\n stays together and reads as one line feed. In the topic the
    // writer makes "c\r<br>d" of it, where the lone \r and the <br> each read as a line feed,
    // hence two.
    QTest::newRow("carriage returns read as line feeds")
        << session_of(QStringLiteral("a\r\nb"), QStringLiteral("c\r\nd"), {user(QStringLiteral("e\rf"))})
        << "a\nb"
        << "c\n\nd" << QStringList{user_entry(T0, QStringLiteral("e\nf"))};
    // An empty title is written as an empty h1, which differs from a missing one: the reader puts
    // in its own title just for the latter.
    QTest::newRow("empty title stays empty")
        << session_of(QString(), QString()) << QString() << QString() << QStringList();
    // These characters take two UTF-16 units in a QString, so handling single units on the way to
    // UTF-8 or back would break them.
    QTest::newRow("characters beyond the basic plane")
        << session_of(QStringLiteral("😀 𝔄"), QStringLiteral("🎉"), {user(QStringLiteral("𝟘\n😀"))}) << "😀 𝔄"
        << "🎉" << QStringList{user_entry(T0, QStringLiteral("𝟘\n😀"))};
}

void TestHtmlTranscript::round_trip()
{
    QFETCH(Session, session);
    QFETCH(QString, title);
    QFETCH(QString, topic);
    QFETCH(QStringList, entries);

    // Declared before the store, the folder is destroyed after it.
    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QStringLiteral("/page.html");
    // save_html returns the path it wrote to, and the import then starts from the file, so writing
    // to disk and reading from it are part of the trip.
    QCOMPARE(store.save_html(session, path), path);
    const Session read = store.import_html(path);
    QCOMPARE(read.title, title);
    QCOMPARE(read.topic, topic);
    QCOMPARE(describe(read.messages), entries);
}

// Rounds that did not run turn by turn and verdicts checked twice are told beside the models,
// and read back; a page of an ordinary run keeps its form.
void TestHtmlTranscript::how_rounds_ran()
{
    Session written = session_of(QStringLiteral("T"), QStringLiteral("topic"), {user(QStringLiteral("x"))});
    written.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
    // Rendered before the fields below are set, as the page to compare with. It must carry no
    // trace of the rounds, since a missing mark is how the reader knows an ordinary run.
    const QString ordinary = QString::fromUtf8(render_html_transcript(written));
    QVERIFY(!ordinary.contains(QStringLiteral("class=\"rounds\"")));
    written.rounds = ROUNDS_SIMULTANEOUS;
    written.judge = QStringLiteral("j");
    written.judge_check = true;
    const QString page = QString::fromUtf8(render_html_transcript(written));
    // The marks follow the model names inside the same div, and the fragment includes the closing
    // tag, so nothing else may come after them.
    QVERIFY2(page.contains(
                 QStringLiteral("Models: a, b \u00B7 <span class=\"rounds\">Simultaneous rounds</span> "
                                "\u00B7 <span class=\"judge-check\">Verdicts checked twice</span></div>")),
             qPrintable(page));
    const Session read = parse_html_transcript(page.toUtf8());
    QCOMPARE(read.rounds, ROUNDS_SIMULTANEOUS);
    QVERIFY(read.judge_check);
    // Without a mark, rounds reads as an empty string and the check as off.
    QCOMPARE(parse_html_transcript(ordinary.toUtf8()).rounds, QString());
    QVERIFY(!parse_html_transcript(ordinary.toUtf8()).judge_check);
}

void TestHtmlTranscript::settings_not_restored()
{
    // Each value set below differs from the one expected after reading, so a setting that did come
    // through the page would be noticed.
    Session written = session_of(QStringLiteral("T"), QStringLiteral("topic"), {user(QStringLiteral("x"))});
    written.conversation_mode = QStringLiteral("Debate");
    written.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
    written.max_turns = 5;
    written.unlimited = true;
    written.end_on_consensus = false;
    written.completion_reason = QStringLiteral("consensus");
    written.next_model_index = 1;
    written.created = written.modified = QStringLiteral("2020-01-01T00:00:00+00:00");

    // Taken before the page is read, as the lower bound for the creation time of the new session.
    const QString before = utc_now();
    const Session read = parse_html_transcript(render_html_transcript(written));
    QCOMPARE(read.conversation_mode, QStringLiteral("Discussion"));
    QVERIFY(read.selected_models.isEmpty());
    QCOMPARE(read.max_turns, qint64(20));
    QCOMPARE(read.unlimited, false);
    QCOMPARE(read.end_on_consensus, true);
    QCOMPARE(read.completion_reason, QString());
    QCOMPARE(read.next_model_index, qint64(0));
    // An import makes a new session with an id of its own, so it cannot take the place of the one
    // that was written.
    QVERIFY(read.id != written.id);
    // The pattern is that of a random UUID in lower case without braces: the third group starts
    // with the version digit 4, and the fourth with 8, 9, a or b for the variant.
    QVERIFY(QRegularExpression(
                QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                .match(read.id)
                .hasMatch());
    // This compares strings. It gives the order in time because ISO timestamps of the same form
    // and offset sort as text.
    QVERIFY(read.created >= before);
    // Reading the clock separately for the two fields could give two different texts.
    QCOMPARE(read.modified, read.created);
}

// With settings, the page gains the block's style and one line after the header; nothing else
// changes.
void TestHtmlTranscript::participants_block()
{
    Session plain = session_of(QStringLiteral("T"), QStringLiteral("topic"), {user(QStringLiteral("x"))});
    // The middle model gets no settings below. It must still be listed in the block, with its name
    // alone, so that the block holds the full order of the models.
    plain.selected_models = {QStringLiteral("a"), QStringLiteral("b<2>"), QStringLiteral("c")};
    Session with = plain;
    // The values are role, temperature and thinking, where {} means not set. For "c" thinking is
    // set to false, which is written as "thinking off", while "a" leaves it unset and gets no such
    // span.
    with.participants = {
        {QStringLiteral("a"), {QStringLiteral("Skeptic & \"doubter\"\nsecond line"), 0.7, {}}},
        {QStringLiteral("c"), {QString(), {}, false}}};
    const QByteArray block =
        "<section class=\"participants\"><strong>Participants</strong>"
        "<div class=\"participant\"><span class=\"participant-model\">a</span>"
        "<span class=\"participant-temperature\">temperature 0.7</span>"
        "<div class=\"participant-role\">Skeptic &amp; &quot;doubter&quot;<br>second line</div></div>"
        "<div class=\"participant\"><span class=\"participant-model\">b&lt;2&gt;</span></div>"
        "<div class=\"participant\"><span class=\"participant-model\">c</span>"
        "<span class=\"participant-think\">thinking off</span></div></section>\n";
    const QByteArray style = ".participants {\n    background: #171b24;\n    border: 1px solid #303746;\n"
                             "    border-radius: 12px;\n    padding: 18px;\n    margin-bottom: 24px;\n}\n"
                             ".participant {\n    margin-top: 10px;\n}\n"
                             ".participant-model {\n    font-weight: 700;\n}\n"
                             ".participant-temperature, .participant-think {\n    color: #9ba7b8;\n"
                             "    margin-left: 12px;\n}\n"
                             ".participant-role {\n    line-height: 1.55;\n}\n";
    QByteArray expected = render_html_transcript(plain);
    // QByteArray::replace changes each match, so the expected page is right as long as the plain
    // page has a single </style> line and a single </header> line.
    expected.replace("</style>\n", style + "</style>\n");
    expected.replace("</header>\n", "</header>\n" + block);
    QCOMPARE(render_html_transcript(with), expected);
}

void TestHtmlTranscript::participants_round_trip_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<Participants>("participants");
    QTest::addColumn<QStringList>("models_read");

    // The models read back come from the participants block and not from the "Models:" text of the
    // header. Rows that write no block therefore expect an empty list.
    const QStringList abc{"a", "b", "c"};
    QTest::newRow("no settings: no block, no models read, as without settings")
        << abc << Participants() << QStringList();
    // An entry whose settings are all unset counts as no settings, so it does not bring the block
    // into the page.
    QTest::newRow("default settings only: no block") << abc << Participants{{"a", {}}} << QStringList();
    // The temperature 0.0 must come back as a set value and not as unset. Thinking is tried as
    // true, false and unset, and one role contains the closing tags of the block itself.
    QTest::newRow("roles of lines, markup, quotes and other scripts; temperatures; thinking")
        << QStringList{"qwen2.5:7b", "m<&>\"'", "c"}
        << Participants{{"qwen2.5:7b", {QStringLiteral("Skeptic: doubt\nevery «claim» 日本 😀"), 0.7, true}},
                        {"m<&>\"'", {QStringLiteral("</div></section> & <br> 'x'"), 0.0, false}},
                        {"c", {QString(), 2.0, {}}}}
        << QStringList{"qwen2.5:7b", "m<&>\"'", "c"};
    // Just "b" has settings, yet all three names come back in order, because the block lists each
    // selected model.
    QTest::newRow("participants without settings keep their place in the order")
        << abc << Participants{{"b", {QStringLiteral("Advocate"), {}, {}}}} << abc;
}

void TestHtmlTranscript::participants_round_trip()
{
    QFETCH(QStringList, models);
    QFETCH(Participants, participants);
    QFETCH(QStringList, models_read);

    Session written =
        session_of(QStringLiteral("T"), QStringLiteral("topic"),
                   {user(QStringLiteral("x")), assistant(QStringLiteral("a"), QStringLiteral("y"))});
    written.selected_models = models;
    written.participants = participants;
    const Session read = parse_html_transcript(render_html_transcript(written));
    QCOMPARE(read.selected_models, models_read);
    // Default settings leave nothing in the page to read, so they are taken out of the expected
    // map. With {"a", {}} as input the expected map is empty.
    Participants expected;
    for (auto it = participants.cbegin(); it != participants.cend(); ++it)
        if (!it->is_default()) expected.insert(it.key(), *it);
    QVERIFY(read.participants == expected);
    // The rest reads as it always did.
    QCOMPARE(read.title, QStringLiteral("T"));
    QCOMPARE(read.topic, QStringLiteral("topic"));
    // Direct comparison works because both messages are of kinds a page keeps whole: a user
    // without model and an assistant with one.
    QCOMPARE(describe(read.messages), describe(written.messages));
}

void TestHtmlTranscript::read_page_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QStringList>("entries");

    // The title given to a page without a complete h1 element. Most rows on topics and entries
    // expect it, as their pages have no h1.
    const QString imported = QStringLiteral("Imported HTML Session");
    const QByteArray speaker_ts = "<div class=\"speaker\">s</div><div class=\"timestamp\">t</div>";

    // Title
    QTest::newRow("no markers at all")
        << QByteArray("<p>Just a page</p>") << imported << QString() << QStringList();
    QTest::newRow("empty h1 gives an empty title")
        << QByteArray("<h1></h1>") << QString() << QString() << QStringList();
    // An opening marker without its closing tag does not count, and the text after it is not taken
    // up.
    QTest::newRow("h1 without closing tag") << QByteArray("<h1>x") << imported << QString() << QStringList();
    // The marker is the bare tag, so an h1 with attributes from a foreign page is passed over.
    QTest::newRow("h1 with attributes is no marker")
        << QByteArray("<h1 id=\"t\">x</h1>") << imported << QString() << QStringList();
    // Trimming comes after the references are decoded. In the other order the space made from
    // &nbsp; would stay at the end.
    QTest::newRow("h1 in capitals; tags removed, references decoded, trimmed")
        << QByteArray("<H1> <b>Cats</b> &amp; dogs&nbsp;</h1>") << "Cats & dogs" << QString()
        << QStringList();
    QTest::newRow("title spans lines") << QByteArray("<h1>A\nB</h1>") << "A\nB" << QString() << QStringList();
    // A tag is recognised just within one line, so "<b", a line feed and ">" remain as text.
    QTest::newRow("tag spanning lines stays")
        << QByteArray("<h1>a <b\n>c</h1>") << "a <b\n>c" << QString() << QStringList();
    QTest::newRow("< without > on its line stays")
        << QByteArray("<h1>1 < 2\n3 > 0</h1>") << "1 < 2\n3 > 0" << QString() << QStringList();
    // The stretch "< 2 >" looks like a tag and is removed, which leaves the blanks from both sides
    // of it: "1  0".
    QTest::newRow("< with > later on its line is a tag")
        << QByteArray("<h1>1 < 2 > 0</h1>") << "1  0" << QString() << QStringList();
    // The removed stretch is "<b>", which leaves "ac>d". A greedy search would take "<b>c>" and
    // leave "ad".
    QTest::newRow("tag removal ends at the first >")
        << QByteArray("<h1>a<b>c>d</h1>") << "ac>d" << QString() << QStringList();
    // Decoding first would turn the references into real tags, and the removal would then leave
    // just "x".
    QTest::newRow("references decoded after tag removal")
        << QByteArray("<h1>&lt;b&gt;x&lt;/b&gt;</h1>") << "<b>x</b>" << QString() << QStringList();
    // Some libraries count U+001C to U+001F as white space. The reader does not, neither here nor
    // inside a line-break tag.
    QTest::newRow("information separators are not trimmed")
        << QByteArray("<h1>\x1Cx\x1F</h1>") << "\x1Cx\x1F" << QString() << QStringList();
    QTest::newRow("zero width space is not trimmed")
        << QByteArray("<h1>\u200Bx</h1>") << "\u200Bx" << QString() << QStringList();
    // A pair \r\n gives one line feed and a lone \r gives one too, so "\r\r\n" becomes two.
    QTest::newRow("CR LF and lone CR read as LF")
        << QByteArray("<h1>a\r\nb\rc\r\r\nd</h1>") << "a\nb\nc\n\nd" << QString() << QStringList();

    // Topic
    QTest::newRow("topic line-break tags in every form")
        << topic_section("a<BR>b<br/>c<br \t/>d<Br\n>e<br\u00A0>f") << imported << "a\nb\nc\nd\ne\nf"
        << QStringList();
    // Tags are removed from titles and contents but not from a topic, where just the line-break
    // tags are replaced.
    QTest::newRow("topic keeps other tags as text")
        << topic_section("<b>x</b> &lt;y&gt;") << imported << "<b>x</b> <y>" << QStringList();
    QTest::newRow("topic line-break tag needs white space, not an information separator")
        << topic_section("a<br\x1C>b") << imported << "a<br\x1C>b" << QStringList();
    QTest::newRow("topic markers in capitals")
        << QByteArray("<SECTION CLASS=\"TOPIC\"><BR>x</SECTION>") << imported << "x" << QStringList();
    // The <br> that opens the topic is matched literally, although <br/> is accepted as a line
    // break inside the text.
    QTest::newRow("topic needs exactly <br> after the section")
        << QByteArray("<section class=\"topic\"><br/>x</section>") << imported << QString() << QStringList();
    QTest::newRow("topic without closing section")
        << QByteArray("<section class=\"topic\"><br>x") << imported << QString() << QStringList();

    // Entries
    QTest::newRow("entries in page order")
        << QByteArray(article("user", "User", " t0 ", "q") + "\n" +
                      article("assistant", " llama ", "t1", "a"))
        << imported << QString()
        << QStringList{user_entry(QStringLiteral("t0"), QStringLiteral("q")),
                       entry(QStringLiteral("assistant"), QStringLiteral("llama"), QStringLiteral("t1"),
                             QStringLiteral("a"))};
    // Markers match in any mix of capitals, and the entry gets the role "user" in lower case
    // whatever the page wrote.
    QTest::newRow("class word and markers in capitals")
        << QByteArray("<ARTICLE CLASS=\"MESSAGE USER\"><DIV CLASS=\"SPEAKER\">s</Div><div "
                      "class=\"Timestamp\">t</DIV>"
                      "<Div Class=\"Content\">c</div></ARTICLE>")
        << imported << QString() << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("c"))};
    QTest::newRow("other class word is no entry")
        << QByteArray(article("report", "s", "t", "c")) << imported << QString() << QStringList();
    // Unicode case folding maps the Kelvin sign U+212A to "k". Markers must ignore case for ASCII
    // letters alone, or this speaker would be found.
    QTest::newRow("Kelvin sign does not match k")
        << QByteArray("<article class=\"message user\"><div class=\"spea\u212Aer\">s</div><div "
                      "class=\"timestamp\">t</div><div class=\"content\">c</div></article>")
        << imported << QString() << QStringList();
    // The same rule for the long s U+017F, which folds to "s".
    QTest::newRow("long s does not match s") << QByteArray(article("a\u017F\u017Fistant", "s", "t", "c"))
                                             << imported << QString() << QStringList();
    // The first article has no content, so the search runs on and takes "c2" from the second. That
    // article is then used up and gives no entry of its own.
    QTest::newRow("markers are searched past the article's end")
        << QByteArray("<article class=\"message user\">" + speaker_ts + "</article>" +
                      article("assistant", "m", "t2", "c2"))
        << imported << QString() << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("c2"))};
    // The search goes on after the end of an entry, so an opening tag within its content starts no
    // second one. The inner tag is removed like other tags, which leaves "x".
    QTest::newRow("opening tag inside an entry's stretch is passed over")
        << QByteArray(article("user", "s", "t", "<article class=\"message assistant\">x") +
                      "</div></article>")
        << imported << QString() << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("x"))};
    // The last article has its content but no closing tag, so it is dropped, and the entry before
    // it is kept.
    QTest::newRow("unfinished entry after a complete one")
        << QByteArray(article("user", "s", "t", "c") + "<article class=\"message assistant\">" + speaker_ts +
                      "<div class=\"content\">d</div>")
        << imported << QString() << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("c"))};
    // The breaks come first, which splits "<b<br>e>" over two lines, so the tag removal passes it
    // by. Then <i> goes, &lt;d&gt; becomes "<d>" without being taken for a tag, and the blanks at
    // the ends are trimmed last.
    QTest::newRow("content: line breaks, then tags, then references, then trimming")
        << QByteArray(article("user", "s", "t", " a<br>b <i>c</i> &lt;d&gt;<b<br>e> &nbsp;")) << imported
        << QString() << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("a\nb c <d><b\ne>"))};
    QTest::newRow("timestamp keeps tags, decodes references")
        << QByteArray(article("user", "s", " <i>2024</i>&amp; ", "c")) << imported << QString()
        << QStringList{user_entry(QStringLiteral("<i>2024</i>&"), QStringLiteral("c"))};
    QTest::newRow("empty timestamp stays empty")
        << QByteArray(article("user", "s", "", "c")) << imported << QString()
        << QStringList{user_entry(QString(), QStringLiteral("c"))};
    // The second speaker is a blank. It comes back as an empty model name, neither as a missing
    // model nor as "AI".
    QTest::newRow("speaker: tags removed, references decoded; empty stays empty")
        << QByteArray(article("assistant", " <b>llama&amp;co</b> ", "t", "c") +
                      article("assistant", " ", "t", "d"))
        << imported << QString()
        << QStringList{
               entry(QStringLiteral("assistant"), QStringLiteral("llama&co"), QStringLiteral("t"),
                     QStringLiteral("c")),
               entry(QStringLiteral("assistant"), QString(), QStringLiteral("t"), QStringLiteral("d"))};
    // The ends hold U+3000, the line separator U+2028, U+0085 and the no-break space, which all
    // count as white space here.
    QTest::newRow("Unicode white space trimmed from content")
        << QByteArray(article("user", "s", "t", "\u3000\u2028 x \u0085\u00A0")) << imported << QString()
        << QStringList{user_entry(QStringLiteral("t"), QStringLiteral("x"))};
}

void TestHtmlTranscript::read_page()
{
    QFETCH(QByteArray, page);
    QFETCH(QString, title);
    QFETCH(QString, topic);
    QFETCH(QStringList, entries);

    // Parses the bytes directly, so a page of any shape can be tried without a file and without
    // the writer.
    const Session read = parse_html_transcript(page);
    QCOMPARE(read.title, title);
    QCOMPARE(read.topic, topic);
    QCOMPARE(describe(read.messages), entries);
}

void TestHtmlTranscript::invalid_utf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    // The rows below follow one rule: a sequence that begins correctly and breaks off gives a
    // single U+FFFD, while a byte that cannot stand where it is gives one of its own.
    QTest::newRow("lone continuation byte") << QByteArray("\x80") << "\uFFFD";
    QTest::newRow("byte that starts nothing") << QByteArray("\xFF") << "\uFFFD";
    QTest::newRow("truncated three-byte sequence is one replacement") << QByteArray("\xE2\x82") << "\uFFFD";
    QTest::newRow("truncated four-byte sequence is one replacement")
        << QByteArray("\xF0\x9F\x98") << "\uFFFD";
    // The literal is split because a hexadecimal escape runs on over hexadecimal digits, and "A"
    // would be read as part of \x82.
    QTest::newRow("truncated sequence then ASCII") << QByteArray("\xE2\x82"
                                                                 "A")
                                                   << "\uFFFDA";
    // 0xC0 cannot start a valid sequence and 0xAF is then a lone continuation byte, which makes
    // two replacements.
    QTest::newRow("overlong form, one per byte") << QByteArray("\xC0\xAF") << "\uFFFD\uFFFD";
    // After 0xE0 the next byte must be at least 0xA0, so 0x80 does not continue it and the three
    // bytes count one by one. The next two rows break the similar limits after 0xED and 0xF4.
    QTest::newRow("overlong three-byte form") << QByteArray("\xE0\x80\xAF") << "\uFFFD\uFFFD\uFFFD";
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << "\uFFFD\uFFFD\uFFFD";
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << "\uFFFD\uFFFD\uFFFD\uFFFD";
    QTest::newRow("valid sequences of every length")
        << QByteArray("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") << "aé€😀";
}

void TestHtmlTranscript::invalid_utf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    // The bytes stand directly before "</h1>". If a truncated sequence swallowed the "<", the
    // closing tag would be lost and the title would not be the expected one.
    QCOMPARE(parse_html_transcript("<h1>" + bytes + "</h1>").title, expected);
}

void TestHtmlTranscript::references_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("escapes the writer makes") << "&amp;&lt;&gt;&quot;&#x27;"
                                              << "&<>\"'";
    // A set of old names in HTML is valid without the semicolon, so "&copy2" gives the sign
    // followed by "2". Newer names such as hellip need it.
    QTest::newRow("legacy name without semicolon") << "&amp &copy2"
                                                   << "& ©2";
    QTest::newRow("two-letter legacy names without semicolon") << "&lt&gt&LT&GT x&lt"
                                                               << "<><> x<";
    QTest::newRow("legacy name without semicolon before a letter") << "&ltb&gt &QUOTa"
                                                                   << "<b> \"a";
    QTest::newRow("name that needs its semicolon stays without it") << "&hellip x"
                                                                    << "&hellip x";
    // No name matches "notit;", so the longest old name at its start, "not", is decoded and "it;"
    // stays as text.
    QTest::newRow("longest legacy prefix wins") << "&notit;"
                                                << "¬it;";
    QTest::newRow("longest full name wins") << "&notin;"
                                            << "∉";
    // With its semicolon "copysr;" is a name of its own. In "&copysrx" it is not complete, so
    // "copy" is decoded and "srx" stays.
    QTest::newRow("longer name beats legacy prefix") << "&copysr;&copysrx"
                                                     << "℗©srx";
    // "AMP" is a listed name and "Amp" is not, so ignoring case would be wrong here.
    QTest::newRow("names are case-sensitive") << "&AMP;&Amp;"
                                              << "&&Amp;";
    QTest::newRow("two code points") << "&NotEqualTilde;"
                                     << "\u2242\u0338";
    QTest::newRow("beyond the basic plane") << "&Afr;"
                                            << "𝔄";
    QTest::newRow("longest name") << "&CounterClockwiseContourIntegral;"
                                  << "∳";
    QTest::newRow("unknown name stays") << "&bogus; &; & amp; &"
                                        << "&bogus; &; & amp; &";
    // The first ampersand begins no reference and stays, and the search must start again at the
    // second. The decoded result is not decoded once more.
    QTest::newRow("ampersand before reference") << "&&amp;"
                                                << "&&";
    QTest::newRow("decimal and hexadecimal") << "&#65;&#x42;&#X43;&#x0044;"
                                             << "ABCD";
    // The number ends at the first character that is no digit of its base: "x" after the decimal
    // 65, "g" after the hexadecimal 41.
    QTest::newRow("numeric without semicolon") << "&#65x&#x41g"
                                               << "AxAg";
    QTest::newRow("numeric without digits stays") << "&#; &#x; &#xg"
                                                  << "&#; &#x; &#xg";
    QTest::newRow("zero") << "&#0;"
                          << "\uFFFD";
    // 57343 is 0xDFFF, the last surrogate. Surrogates are no characters by themselves, so they are
    // replaced.
    QTest::newRow("surrogates") << "&#xD800;&#57343;"
                                << "\uFFFD\uFFFD";
    // The second number is too large for a 64-bit integer. It must count as beyond the range and
    // not wrap around to some valid code point.
    QTest::newRow("beyond Unicode") << "&#x110000;&#99999999999999999999999;"
                                    << "\uFFFD\uFFFD";
    QTest::newRow("largest code point") << "&#x10FFFF;" << QString::fromUcs4(U"\U0010FFFF");
    // Numbers from 0x80 to 0x9F are read as Windows-1252 bytes, as HTML prescribes: 150 is 0x96,
    // the en dash.
    QTest::newRow("Windows-1252 range") << "&#x80;&#150;&#x9F;"
                                        << "€–Ÿ";
    // Windows-1252 has no character at 0x81 and 0x9D, so these numbers keep their own code points.
    QTest::newRow("unassigned Windows-1252 bytes stay") << "&#x81;&#x9D;"
                                                        << "\u0081\u009D";
    // The carriage return from &#13; stays as it is, since the decoder does not turn line ends
    // into line feeds.
    QTest::newRow("controls and noncharacters stay")
        << "&#1;&#x7F;&#13;&#xFFFE;&#xFDD0;" << QStringLiteral("\u0001\u007F\r\uFFFE\uFDD0");
}

void TestHtmlTranscript::references()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(decode_html_references(text), expected);
}

void TestHtmlTranscript::save_html_writes_file_without_touching_session()
{
    TempHome home;
    const SessionManager store;
    Session session = session_of(QStringLiteral("T"), QStringLiteral("x"));
    // A date long past, so that a save which renewed the stamp would be seen in the comparison
    // below.
    session.modified = QStringLiteral("2020-01-01T00:00:00+00:00");
    // Neither folder exists yet, so save_html has to create the whole chain before it can write.
    const QString path = home.path() + QStringLiteral("/new/folders/page.html");
    QCOMPARE(store.save_html(session, path), path);
    QCOMPARE(session.modified, QStringLiteral("2020-01-01T00:00:00+00:00"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file is opened without text mode, so this also shows that saving converts no line
    // endings.
    QCOMPARE(file.readAll(), render_html_transcript(session));
}

void TestHtmlTranscript::save_html_failure_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("target");

    // A slash at the end of an obstacle asks for a folder; without it an empty file is made.
    QTest::newRow("folder at the file's place") << "page.html/"
                                                << "page.html";
    // The target's folder cannot be created, because a file already has its name.
    QTest::newRow("file at the folder's place") << "blocker"
                                                << "blocker/page.html";
}

void TestHtmlTranscript::save_html_failure()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, target);

    TempHome home;
    const SessionManager store;
    const QString base = home.path() + QLatin1Char('/');
    if (obstacle.endsWith(QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(base + obstacle));
    } else {
        // Opening for writing is enough to create the file, and it is closed at the end of this
        // block, before the save is tried.
        QFile file(base + obstacle);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Both obstacles must show up as StoreError, whether creating the folder or writing the file
    // is what fails.
    QVERIFY_THROWS_EXCEPTION(StoreError, store.save_html(Session(), base + target));
}

void TestHtmlTranscript::import_html_failure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");

    QTest::newRow("missing file") << "missing.html" << false;
    QTest::newRow("folder") << "folder.html" << true;
}

void TestHtmlTranscript::import_html_failure()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);

    TempHome home;
    const SessionManager store;
    const QString path = home.path() + QLatin1Char('/') + name;
    // For the missing file nothing is created, so the path leads nowhere.
    if (folder) QVERIFY(QDir().mkpath(path));
    // Written out as try and catch because the message is checked too: it has to name the path, so
    // that the user can tell which file failed.
    try {
        store.import_html(path);
        // QFAIL records the failure and returns from the function. It throws nothing, so the
        // handler below does not catch it.
        QFAIL("no error");
    } catch (const StoreError &e) {
        QVERIFY2(e.message().contains(path), qPrintable(e.message()));
    }
}

// Builds a main() with a QCoreApplication, so the tests run without a display. The .moc file has
// to be included after it because a class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestHtmlTranscript)
#include "test_html_transcript.moc"
