/*
 * Checks that sessions survive the trip through JSON and that the text helpers beneath them treat
 * Unicode exactly. Most tests are table driven: a _data method fills rows, and the method of the
 * same name runs once for each row. Stored JSON goes through read_session, and the result is
 * reduced to one text by field or settings so that a row can state it. Values that differ on each
 * run, such as ids and times, are named by placeholders and checked by form or by range. The later
 * tests cover code point order and cutting, UTF-8 decoding, lower-casing and the JSON writers.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/session/models.h"
#include "core/text.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtTest>

namespace {

// These three stand in the expected column for something that cannot be written there as plain
// text. The angle brackets keep them apart from the values the rows store.
const QString FRESH_ID = QStringLiteral("<fresh id>");
const QString NOW = QStringLiteral("<now>");
const QString NO_MODEL = QStringLiteral("<no model>");

// The parser owns the memory that a parsed simdjson element points into, so the session has to be
// built before this function returns and the parser is gone.
Session read_session(const QByteArray &json)
{
    simdjson::dom::parser parser;
    return Session::from_dict(parse_json(parser, json));
}

// The fields that have no fresh value, on one line, for table rows.
QString settings(const Session &s)
{
    // A row for the defaults reads "Imported Session||[]|Discussion|20|false|true||0|0". The two
    // flags are unlimited and then end_on_consensus, and the last number is the count of messages.
    // A new entry here changes the expected text of each row that uses "settings".
    return QStringList{s.title,
                       s.topic,
                       QLatin1Char('[') + s.selected_models.join(QLatin1Char(',')) + QLatin1Char(']'),
                       s.conversation_mode,
                       QString::number(s.max_turns),
                       s.unlimited ? QStringLiteral("true") : QStringLiteral("false"),
                       s.end_on_consensus ? QStringLiteral("true") : QStringLiteral("false"),
                       s.completion_reason,
                       QString::number(s.next_model_index),
                       QString::number(s.messages.size())}
        .join(QLatin1Char('|'));
}

// Gives one value of the session as text, picked by the name in the table row. The message fields
// are those of the first message.
QString field(const Session &s, const QString &name)
{
    if (name == QLatin1String("settings")) return settings(s);
    if (name == QLatin1String("id")) return s.id;
    if (name == QLatin1String("title")) return s.title;
    if (name == QLatin1String("topic")) return s.topic;
    if (name == QLatin1String("models")) return s.selected_models.join(QLatin1Char('|'));
    if (name == QLatin1String("created")) return s.created;
    if (name == QLatin1String("modified")) return s.modified;
    // A session without messages yields a message of question marks instead of an access out of
    // range, so the row fails on a visible value.
    const Message &m = s.messages.value(0, Message(QStringLiteral("?"), QStringLiteral("?")));
    if (name == QLatin1String("role")) return m.role;
    // A missing model and an empty model name are different states, and a plain empty text could
    // not tell them apart.
    if (name == QLatin1String("model")) return m.model ? *m.model : NO_MODEL;
    if (name == QLatin1String("content")) return m.content;
    if (name == QLatin1String("timestamp")) return m.timestamp;
    // A misspelt field name in a row ends up as the actual value and fails the comparison with its
    // own name in the output.
    return QStringLiteral("unknown field ") + name;
}

// Accepts lower-case hex digits only. The third group must start with 4, the version, and the
// fourth with 8, 9, a or b, the variant bits of a random UUID.
bool is_uuid4(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return form.match(text).hasMatch();
}

// A failed QCOMPARE leaves only this helper, but it still marks the running test as failed.
void compare_sessions(const Session &a, const Session &b)
{
    // This comes first because settings includes the number of messages: when the counts differ
    // the helper returns here, so the loop below cannot index past the end of b.
    QCOMPARE(settings(a), settings(b));
    // The joined form in settings cannot tell the list "a,b" from the list "a", "b", so the lists
    // are compared on their own as well.
    QCOMPARE(a.selected_models, b.selected_models);
    QVERIFY(a.participants == b.participants);
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.created, b.created);
    QCOMPARE(a.modified, b.modified);
    for (qsizetype i = 0; i < a.messages.size(); ++i) {
        QCOMPARE(a.messages[i].role, b.messages[i].role);
        QCOMPARE(a.messages[i].model, b.messages[i].model);
        QCOMPARE(a.messages[i].content, b.messages[i].content);
        QCOMPARE(a.messages[i].timestamp, b.messages[i].timestamp);
    }
}

} // namespace

class TestModels : public QObject
{
    Q_OBJECT

private slots:
    void utc_now_form();
    void utc_now_has_microseconds();
    void fresh_sessions_differ();
    void from_dict_data();
    void from_dict();
    void bare_and_wrapped_read_alike();
    void refused_values_data();
    void refused_values();
    void round_trip_keeps_every_field();
    void code_point_order_data();
    void code_point_order();
    void left_code_points_data();
    void left_code_points();
    void decoding_keeps_every_character_data();
    void decoding_keeps_every_character();
    void lower_case_data();
    void lower_case();
    void json_forms_data();
    void json_forms();
};

void TestModels::utc_now_form()
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QString now = utc_now();
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    // The fraction is either absent or six digits that are not all zero. "12:00:00+00:00" and
    // "12:00:00.000001+00:00" fit, "12:00:00.000000+00:00" does not.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.(?!000000)\\d{6})?\\+00:00$"));
    QVERIFY2(form.match(now).hasMatch(), qPrintable(now));
    const QDateTime parsed = QDateTime::fromString(now.left(19), Qt::ISODate);
    QVERIFY2(parsed.toSecsSinceEpoch() >= before.toSecsSinceEpoch(), qPrintable(now));
    QVERIFY2(parsed.toSecsSinceEpoch() <= after.toSecsSinceEpoch(), qPrintable(now));
}

// A clock read through QDateTime would end every fraction in "000".
void TestModels::utc_now_has_microseconds()
{
    // A single reading may end in "000" by chance, so up to a thousand are taken and the first one
    // with a finer digit ends the test.
    for (int i = 0; i < 1000; ++i) {
        const QString now = utc_now();
        // With a fraction the text has 19 + 1 + 6 + 6 = 32 characters. The fraction starts at
        // index 20, so the three characters from index 23 are the microseconds below the
        // millisecond.
        if (now.size() == 32 && !now.mid(23, 3).endsWith(QLatin1String("000"))) return;
        // The short pause moves the clock on between readings.
        QThread::usleep(7);
    }
    QFAIL("no reading carried a microsecond digit");
}

void TestModels::fresh_sessions_differ()
{
    const Session a, b;
    QVERIFY2(is_uuid4(a.id), qPrintable(a.id));
    QVERIFY(a.id != b.id);
    QCOMPARE(a.title, QStringLiteral("Untitled Session"));
    // Both times must be the same text, which two separate clock readings would not ensure at
    // microsecond precision.
    QCOMPARE(a.created, a.modified);
}

void TestModels::from_dict_data()
{
    // Each row gives the stored JSON, the name that the helper field understands, and the text
    // expected for it or one of the placeholders.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    // The order of the parts is that of settings: no topic, no models, 20 turns, not unlimited,
    // ending on consensus, no completion reason, next model 0 and no messages.
    const QString defaults = QStringLiteral("Imported Session||[]|Discussion|20|false|true||0|0");
    QTest::newRow("empty object reads the defaults") << QByteArray("{}") << "settings" << defaults;
    QTest::newRow("empty object gets a fresh id") << QByteArray("{}") << "id" << FRESH_ID;
    QTest::newRow("empty object gets created now") << QByteArray("{}") << "created" << NOW;
    QTest::newRow("empty object gets modified now") << QByteArray("{}") << "modified" << NOW;
    // Stored numbers are not brought into range: -3 turns and a next model index of 5 for two
    // models come back as they were.
    QTest::newRow("stored values are kept")
        << QByteArray(R"({"title":"T","topic":"t","models":["b","a"],"conversation_mode":"Debate",)"
                      R"("max_turns":-3,"unlimited":true,"end_on_consensus":false,)"
                      R"("completion_reason":"stalled","next_model_index":5,"messages":[{}]})")
        << "settings" << QStringLiteral("T|t|[b,a]|Debate|-3|true|false|stalled|5|1");
    // Zero counts as blank, just like an empty text, so it gives way to the default. Only a number
    // other than 0 is kept.
    QTest::newRow("max_turns 0 reads as 20") << QByteArray(R"({"max_turns":0})") << "settings" << defaults;
    QTest::newRow("empty title reads as Imported Session")
        << QByteArray(R"({"title":""})") << "settings" << defaults;
    // This member tells absent from blank: left out it reads as true, but null or an empty list
    // reads as false. The expected text therefore differs from the defaults in that one flag.
    QTest::newRow("end_on_consensus null reads as false")
        << QByteArray(R"({"end_on_consensus":null})") << "settings"
        << QStringLiteral("Imported Session||[]|Discussion|20|false|false||0|0");
    QTest::newRow("end_on_consensus empty list reads as false")
        << QByteArray(R"({"end_on_consensus":[]})") << "settings"
        << QStringLiteral("Imported Session||[]|Discussion|20|false|false||0|0");
    QTest::newRow("unlimited null reads as false")
        << QByteArray(R"({"unlimited":null})") << "settings" << defaults;
    // The flag follows whether the value is blank, not what it says, so even the text "no" turns
    // it on.
    QTest::newRow("unlimited of any non-blank value reads as true")
        << QByteArray(R"({"unlimited":"no"})") << "settings"
        << QStringLiteral("Imported Session||[]|Discussion|20|true|true||0|0");
    // Zero, null, false and empty containers count as blank whatever type the member should have.
    // The check of the type applies to values that are not blank; refused_values_data has those
    // cases.
    QTest::newRow("blank values of other types read as defaults")
        << QByteArray(R"({"title":0,"topic":null,"models":{},"conversation_mode":[],"max_turns":false,)"
                      R"("completion_reason":0.0,"next_model_index":null,"messages":null})")
        << "settings" << defaults;
    QTest::newRow("empty messages object reads as no messages")
        << QByteArray(R"({"messages":{}})") << "settings" << defaults;

    QTest::newRow("id with a slash is replaced") << QByteArray(R"({"id":"a/b"})") << "id" << FRESH_ID;
    // In the raw string the two backslashes are one JSON escape, so the id that gets read is a,
    // one backslash, b.
    QTest::newRow("id with a backslash is replaced") << QByteArray(R"({"id":"a\\b"})") << "id" << FRESH_ID;
    QTest::newRow("id with a NUL is replaced") << QByteArray(R"({"id":"a\u0000b"})") << "id" << FRESH_ID;
    QTest::newRow("empty id is replaced") << QByteArray(R"({"id":""})") << "id" << FRESH_ID;
    // An id does not need the form of a UUID. Only an empty one or one with a slash, a backslash
    // or a NUL is replaced in these rows.
    QTest::newRow("any other id is kept")
        << QByteArray(R"({"id":"not a uuid"})") << "id" << QStringLiteral("not a uuid");
    QTest::newRow("empty created is now") << QByteArray(R"({"created":""})") << "created" << NOW;
    // The time is taken as text without a check of its form, so "x" is kept while an empty text is
    // replaced by the current time.
    QTest::newRow("stored modified is kept")
        << QByteArray(R"({"modified":"x"})") << "modified" << QStringLiteral("x");

    const QByteArray empty_message(R"({"messages":[{}]})");
    QTest::newRow("empty message reads as assistant")
        << empty_message << "role" << QStringLiteral("assistant");
    QTest::newRow("empty message has no model") << empty_message << "model" << NO_MODEL;
    QTest::newRow("empty message has empty content") << empty_message << "content" << QString();
    QTest::newRow("empty message is stamped now") << empty_message << "timestamp" << NOW;
    // The role differs from most members here: an empty text is a value and stays, and only a
    // missing or null role becomes "assistant".
    QTest::newRow("empty role is kept") << QByteArray(R"({"messages":[{"role":""}]})") << "role" << QString();
    QTest::newRow("any role text is kept")
        << QByteArray(R"({"messages":[{"role":"wizard"}]})") << "role" << QStringLiteral("wizard");
    QTest::newRow("null role reads as assistant")
        << QByteArray(R"({"messages":[{"role":null}]})") << "role" << QStringLiteral("assistant");
    // An empty name must not turn into "no model". The next row shows that null is what stands for
    // none.
    QTest::newRow("empty model is kept")
        << QByteArray(R"({"messages":[{"model":""}]})") << "model" << QString();
    QTest::newRow("null model is no model")
        << QByteArray(R"({"messages":[{"model":null}]})") << "model" << NO_MODEL;
    QTest::newRow("content is taken unchanged")
        << QByteArray(R"({"messages":[{"content":" a\n\tb "}]})") << "content" << QStringLiteral(" a\n\tb ");

    // A leading U+FEFF is a character of the text, raw or escaped.
    const QString mark = QStringLiteral("\uFEFF");
    // The bytes EF BB BF are the UTF-8 form of U+FEFF. A decoder that takes them for a file
    // signature would drop the character and return "x" alone.
    QTest::newRow("title after a byte-order mark")
        << QByteArray("{\"title\":\"\xEF\xBB\xBFx\"}") << "title" << mark + "x";
    // The mark alone is not a blank value: the title stays the mark and does not fall back to
    // "Imported Session".
    QTest::newRow("title of an escaped mark alone") << QByteArray(R"({"title":"\ufeff"})") << "title" << mark;
    QTest::newRow("modified of a mark alone")
        << QByteArray("{\"modified\":\"\xEF\xBB\xBF\"}") << "modified" << mark;
    // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
    // and the letter "a" is one. Joined up, the escape would become \xBFa.
    QTest::newRow("id after a byte-order mark") << QByteArray("{\"id\":\"\xEF\xBB\xBF"
                                                              "a\"}")
                                                << "id" << mark + "a";
    QTest::newRow("topic and models after a byte-order mark")
        << QByteArray("{\"topic\":\"\xEF\xBB\xBFt\",\"models\":[\"\xEF\xBB\xBF\",\"m\"]}") << "topic"
        << mark + "t";
    // The helper field joins the names with "|", so the expected text shows both list entries, the
    // first being nothing but the mark.
    QTest::newRow("model names after a byte-order mark")
        << QByteArray("{\"models\":[\"\xEF\xBB\xBF\",\"\xEF\xBB\xBFm\"]}") << "models"
        << mark + "|" + mark + "m";
    QTest::newRow("message texts after a byte-order mark")
        << QByteArray("{\"messages\":[{\"role\":\"\xEF\xBB\xBFuser\",\"content\":\"\xEF\xBB\xBF\"}]}")
        << "role" << mark + "user";
    QTest::newRow("message content of a mark alone")
        << QByteArray("{\"messages\":[{\"content\":\"\xEF\xBB\xBF\"}]}") << "content" << mark;
    QTest::newRow("message model after a byte-order mark")
        << QByteArray("{\"models\":[\"m\"],\"messages\":[{\"model\":\"\xEF\xBB\xBFm\"}]}") << "model"
        << mark + "m";
    QTest::newRow("timestamp after a byte-order mark")
        << QByteArray("{\"messages\":[{\"timestamp\":\"\xEF\xBB\xBFs\"}]}") << "timestamp" << mark + "s";
    QTest::newRow("empty timestamp is now")
        << QByteArray(R"({"messages":[{"timestamp":""}]})") << "timestamp" << NOW;
}

void TestModels::from_dict()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    // Readings before and after the call enclose whatever time the read puts in, so a row that
    // expects the current time needs no fixed value.
    const QString before = utc_now();
    const Session session = read_session(json);
    const QString after = utc_now();
    // The leading colons reach the helper function, since the local variable fetched above has the
    // same name and hides it.
    const QString actual = ::field(session, field);
    if (expected == FRESH_ID) {
        QVERIFY2(is_uuid4(actual), qPrintable(actual));
    } else if (expected == NOW) {
        // Times of this form sort by date as plain text. That holds even when one lacks the
        // fraction, because "+" comes before ".": "12:00:00+00:00" sorts ahead of
        // "12:00:00.000001+00:00".
        QVERIFY2(compare_code_points(before, actual) <= 0 && compare_code_points(actual, after) <= 0,
                 qPrintable(actual));
    } else {
        QCOMPARE(actual, expected);
    }
}

void TestModels::bare_and_wrapped_read_alike()
{
    // Every member is stored here, the timestamp of the message included. A missing id or time
    // would be made up afresh on each read, and the two sessions would then differ.
    const QByteArray bare(R"({"id":"i","title":"t","created":"c","modified":"m","topic":"p","models":["a"],)"
                          R"("conversation_mode":"Analysis","max_turns":3,"unlimited":true,)"
                          R"("end_on_consensus":false,"completion_reason":"r","next_model_index":1,)"
                          R"("messages":[{"role":"user","model":null,"content":"q","timestamp":"s"}]})");
    // The unknown format name, the high version and the extra member must have no effect on the
    // read; only what is under "session" counts.
    const QByteArray wrapped = R"({"format":"something else","format_version":99,"extra":[1],"session":)" +
                               bare + R"(,"application_version":null})";
    compare_sessions(read_session(wrapped), read_session(bare));
}

// Lists values that are not blank and have the wrong type, each with the exact message of the
// error. The message names the member and says whether it belongs to the session or to a message.
void TestModels::refused_values_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message");

    const QString not_object = QStringLiteral("the session file does not hold a JSON object");
    QTest::newRow("array") << QByteArray("[]") << not_object;
    QTest::newRow("text") << QByteArray(R"("session")") << not_object;
    QTest::newRow("session member not an object")
        << QByteArray(R"({"session":5})") << QStringLiteral("session member \"session\" is not an object");
    // A null wrapper member is refused, not taken as absent, unlike a null value in most members
    // inside the session.
    QTest::newRow("session member null")
        << QByteArray(R"({"session":null})") << QStringLiteral("session member \"session\" is not an object");
    QTest::newRow("message not an object")
        << QByteArray(R"({"messages":[{},1]})") << QStringLiteral("a message is not an object");
    QTest::newRow("message null") << QByteArray(R"({"messages":[null]})")
                                  << QStringLiteral("a message is not an object");
    // Digits in a text are not converted to a number.
    QTest::newRow("max_turns as text") << QByteArray(R"({"max_turns":"5"})")
                                       << QStringLiteral("session member \"max_turns\" is not an integer");
    QTest::newRow("max_turns as fraction")
        << QByteArray(R"({"max_turns":2.5})")
        << QStringLiteral("session member \"max_turns\" is not an integer");
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so a reader
    // that accepts the unsigned form would let it through.
    QTest::newRow("max_turns beyond 64 bits")
        << QByteArray(R"({"max_turns":18446744073709551615})")
        << QStringLiteral("session member \"max_turns\" is not an integer");
    // Only false counts as blank and reads as 0; true is neither blank nor an integer.
    QTest::newRow("next_model_index as true")
        << QByteArray(R"({"next_model_index":true})")
        << QStringLiteral("session member \"next_model_index\" is not an integer");
    QTest::newRow("title as number") << QByteArray(R"({"title":5})")
                                     << QStringLiteral("session member \"title\" is not a text");
    QTest::newRow("id as number") << QByteArray(R"({"id":7})")
                                  << QStringLiteral("session member \"id\" is not a text");
    QTest::newRow("models as text") << QByteArray(R"({"models":"a"})")
                                    << QStringLiteral("session member \"models\" is not a list");
    QTest::newRow("model name not a text")
        << QByteArray(R"({"models":["a",1]})")
        << QStringLiteral("session member \"models\" holds a value that is not a text");
    QTest::newRow("messages as text")
        << QByteArray(R"({"messages":"x"})") << QStringLiteral("session member \"messages\" is not a list");
    QTest::newRow("role as number") << QByteArray(R"({"messages":[{"role":1}]})")
                                    << QStringLiteral("message member \"role\" is not a text");
    QTest::newRow("content as list") << QByteArray(R"({"messages":[{"content":[1]}]})")
                                     << QStringLiteral("message member \"content\" is not a text");
    // The first message holds blank values of several types and reads without error. The failure
    // has to come from the second message, which shows that the check goes on past the first.
    QTest::newRow("bad member after blank ones")
        << QByteArray(
               R"({"messages":[{"role":null,"content":"","model":0,"timestamp":""},{"timestamp":[2]}]})")
        << QStringLiteral("message member \"timestamp\" is not a text");
    QTest::newRow("model as number") << QByteArray(R"({"messages":[{"model":3}]})")
                                     << QStringLiteral("message member \"model\" is not a text");
    QTest::newRow("timestamp as number") << QByteArray(R"({"messages":[{"timestamp":5}]})")
                                         << QStringLiteral("message member \"timestamp\" is not a text");
    QTest::newRow("wrapped session names the member too")
        << QByteArray(R"({"session":{"max_turns":"x"}})")
        << QStringLiteral("session member \"max_turns\" is not an integer");
}

void TestModels::refused_values()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, message);
    try {
        read_session(json);
        QFAIL("the read did not fail");
    } catch (const FormatError &e) {
        QCOMPARE(e.message(), message);
    }
    // The listing's read keeps no messages but refuses the same files for the same reason.
    simdjson::dom::parser parser;
    try {
        // The header read still has to look at each message, otherwise the rows with a bad role,
        // content or timestamp would not fail here.
        Session::header_from_dict(parse_json(parser, json));
        QFAIL("the header read did not fail");
    } catch (const FormatError &e) {
        QCOMPARE(e.message(), message);
    }
}

void TestModels::round_trip_keeps_every_field()
{
    // Designated initializers must follow the order in which the members are declared, so moving a
    // member of Session means moving its line here. The values differ from the defaults on
    // purpose: a member lost in writing or reading would come back as its default and show up.
    const Session session{
        .title = QStringLiteral("Tïtle \"q\" \\ 🙂"),
        .topic = QStringLiteral("line\nline\ttab \x01 \x7f é"),
        .selected_models = {QStringLiteral("m:1"), QStringLiteral("日本")},
        .participants = {{QStringLiteral("日本"), {QStringLiteral("Skeptic\n\"q\" é"), 0.7, false}}},
        .conversation_mode = QStringLiteral("Brainstorm"),
        .max_turns = 9,
        .unlimited = true,
        .end_on_consensus = false,
        .completion_reason = QStringLiteral("consensus"),
        .id = QStringLiteral("custom-id"),
        .created = QStringLiteral("2024-01-01T00:00:00+00:00"),
        .modified = QStringLiteral("2024-01-02T00:00:00.000001+00:00"),
        .messages = {Message(QStringLiteral("user"), QStringLiteral("topic"), std::nullopt,
                             QStringLiteral("a")),
                     Message(QStringLiteral("assistant"), QString(), QStringLiteral(""), QStringLiteral("b")),
                     Message(QStringLiteral("report"), QStringLiteral("r\r\n"), QStringLiteral("Tavrin"))},
        .next_model_index = 2};
    // The texts carry quotes, a backslash, line ends, control characters and characters beyond
    // U+FFFF, so this also runs the writer's escaping against the reader's.
    const QByteArray text = write_pretty(session.to_dict());
    compare_sessions(read_session(text), session);
}

void TestModels::code_point_order_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    // The expected number is a sign: below zero when a comes first, zero when equal, above zero
    // when b comes first.
    QTest::addColumn<int>("expected");
    QTest::newRow("equal") << "2024"
                           << "2024" << 0;
    QTest::newRow("prefix first") << "2024"
                                  << "2024-" << -1;
    QTest::newRow("ASCII order") << "2024-05"
                                 << "2024-04" << 1;
    // UTF-16 puts U+1F600 (a surrogate pair) before U+FF01; code points put it after.
    QTest::newRow("beyond U+FFFF after U+E000..U+FFFF") << "x\U0001F600"
                                                        << "x\uFF01" << 1;
    QTest::newRow("U+E000..U+FFFF before beyond U+FFFF") << "x\uE000"
                                                         << "x\U00010000" << -1;
    // U+D7FF lies just below the surrogates, so here UTF-16 order and code point order agree. The
    // row guards against a correction that shifts too much.
    QTest::newRow("beyond U+FFFF after U+D7FF") << "x\U00010000"
                                                << "x\uD7FF" << 1;
}

void TestModels::code_point_order()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    const int result = compare_code_points(a, b);
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    QCOMPARE((result > 0) - (result < 0), expected);
}

void TestModels::left_code_points_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("expected");
    // The count belongs to the whole text and not to the part that is cut off: "abcdef" cut to 2
    // still counts 6.
    QTest::addColumn<int>("count");
    QTest::newRow("shorter than n") << "abc" << 5 << "abc" << 3;
    QTest::newRow("cut in ASCII") << "abcdef" << 2 << "ab" << 6;
    // The text has four UTF-16 units but three code points. Cutting by units would leave "a" and
    // half of the emoji.
    QTest::newRow("surrogate pair counts once") << "a🙂b" << 2 << "a🙂" << 3;
    QTest::newRow("never splits a pair") << "🙂🙂" << 1 << "🙂" << 2;
    QTest::newRow("zero") << "abc" << 0 << "" << 3;
}

void TestModels::left_code_points()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, expected);
    QFETCH(int, count);
    // Without the colons the name would mean this test method, not the function under test.
    QCOMPARE(::left_code_points(text, n), expected);
    QCOMPARE(code_point_count(text), qsizetype(count));
}

void TestModels::decoding_keeps_every_character_data()
{
    // The place names the route by which the bytes become text. The same five inputs go through
    // each route, as each could drop a leading mark on its own.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    const QString mark = QStringLiteral("\uFEFF");
    const QByteArray bom("\xEF\xBB\xBF");
    for (const QString place : {"bytes", "JSON string", "JSON key", "JSON literal", "error text"}) {
        // The place goes in front of the row name so that the names stay distinct across the five
        // rounds of the loop.
        const QByteArray name = place.toLatin1() + ": ";
        QTest::newRow(name + "leading mark") << place << bom + "x" << mark + "x";
        QTest::newRow(name + "a mark alone") << place << bom << mark;
        QTest::newRow(name + "two marks") << place << bom + bom << mark + mark;
        QTest::newRow(name + "a mark inside") << place << "a" + bom << "a" + mark;
        QTest::newRow(name + "non-ASCII")
            << place << QByteArray("\xC3\xA9\xF0\x9F\x98\x80") << QStringLiteral("é😀");
    }
    QTest::newRow("bytes: empty") << "bytes" << QByteArray() << QString();
    // The byte FF never occurs in UTF-8, and the decoder replaces it with U+FFFD instead of
    // stopping or dropping it.
    QTest::newRow("bytes: invalid byte") << "bytes" << QByteArray("a\xFF") << QStringLiteral("a\uFFFD");
}

void TestModels::decoding_keeps_every_character()
{
    QFETCH(QString, place);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    simdjson::dom::parser parser;
    QString actual;
    if (place == QLatin1String("bytes")) {
        actual = from_utf8(std::string_view(bytes.constData(), size_t(bytes.size())));
    } else if (place == QLatin1String("JSON string")) {
        // The bytes are put between the quotes as they are, so the inputs for this route and the
        // next must not hold a quote or a backslash.
        actual = json_string(parse_json(parser, '"' + bytes + '"'));
    } else if (place == QLatin1String("JSON key")) {
        const Json value = Json::from_element(parse_json(parser, "{\"" + bytes + "\": 1}"));
        actual = value.as_object().at(0).first;
    } else if (place == QLatin1String("JSON literal")) {
        // A plain char pointer goes in, which is how a string literal in the code would reach
        // Json.
        actual = Json(bytes.constData()).as_string();
    } else {
        // The last route takes the text of an exception, which the standard library keeps as
        // bytes.
        actual = error_text(std::runtime_error(bytes.toStdString()));
    }
    QCOMPARE(actual, expected);
}

void TestModels::lower_case_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("ASCII") << "Hello, World 42"
                           << "hello, world 42";
    // A capital sigma becomes ς at the end of a word and σ elsewhere. The first word has both: its
    // opening sigma gives σ and its closing one ς.
    QTest::newRow("capital sigma at the end of a word is final") << "ΣΑΣ ΟΔΟΣ."
                                                                 << "σας οδος.";
    QTest::newRow("two capital sigmas") << "ΣΣ"
                                        << "σς";
    // The final form needs a letter before it, so a sigma standing alone stays σ although nothing
    // follows.
    QTest::newRow("sigma alone is not final") << "Σ"
                                              << "σ";
    QTest::newRow("sigma at a word start is not final") << "ΣΑ"
                                                        << "σα";
    // The apostrophe is skipped in the search for neighbours: the letter after it means that the
    // word goes on. In the next row it is skipped backwards, and the letter before it makes the
    // sigma final.
    QTest::newRow("sigma before a letter after a case-ignorable is not final") << "ΑΣ'Α"
                                                                               << "ασ'α";
    QTest::newRow("sigma after a letter and a case-ignorable is final") << "Α'Σ"
                                                                        << "α'ς";
    // A digit is not a cased letter, so it does not count as the start of a word.
    QTest::newRow("sigma after a digit is not final") << "1Σ"
                                                      << "1σ";
    QTest::newRow("small sigmas stay") << "σς"
                                       << "σς";
    // One character becomes two, so the result may be longer than the input and cannot be written
    // over it in place.
    QTest::newRow("dotted capital I gives i and a combining dot") << "\u0130NCORRECT"
                                                                  << "i\u0307ncorrect";
    // The Kelvin sign maps to the plain ASCII k, which leaves the range of its input; U+1E9E
    // becomes the single letter ß.
    QTest::newRow("Kelvin sign and capital sharp s") << "\u212A \u1E9E"
                                                     << "k ß";
    // The letter is a surrogate pair in UTF-16 and has to be mapped as one code point; its halves
    // have no case of their own.
    QTest::newRow("beyond U+FFFF") << "\U00010400"
                                   << "\U00010428";
    // Half a pair is not valid Unicode and cannot stand in a literal, so it is built from a QChar.
    // It passes through, and the letter after it is still lowered.
    QTest::newRow("a lone surrogate stays") << QString(QChar(0xD800)) + "A" << QString(QChar(0xD800)) + "a";
    QTest::newRow("byte-order mark stays") << QStringLiteral("\uFEFFA") << QStringLiteral("\uFEFFa");
}

void TestModels::lower_case()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(::lower_case(text), expected);
}

void TestModels::json_forms_data()
{
    // The form picks the writer in json_forms: 0 is write_pretty, 1 is write_pretty_ascii and 2 is
    // write_compact_ascii.
    QTest::addColumn<int>("form");
    QTest::addColumn<QByteArray>("expected");
    // The value: {"k": ["a\"\\\n\x01\x7fé🙂", 1, true, null, {}, []]}
    QTest::newRow("pretty keeps non-ASCII") << 0
                                            << QByteArray("{\n  \"k\": [\n    \"a\\\"\\\\\\n\\u0001\x7f"
                                                          "\xc3\xa9\xf0\x9f\x99\x82\",\n    1,\n    true,\n"
                                                          "    null,\n    {},\n    []\n  ]\n}");
    QTest::newRow("pretty ASCII escapes every other character")
        << 1
        << QByteArray("{\n  \"k\": [\n    \"a\\\"\\\\\\u000a\\u0001\\u007f\\u00e9\\ud83d\\ude42\",\n    1,\n"
                      "    true,\n    null,\n    {},\n    []\n  ]\n}");
    // The line feed is \n in this form, unlike in the row above. Compact still means one space
    // after each comma and colon.
    QTest::newRow("compact ASCII keeps short escapes")
        << 2
        << QByteArray(
               "{\"k\": [\"a\\\"\\\\\\n\\u0001\\u007f\\u00e9\\ud83d\\ude42\", 1, true, null, {}, []]}");
}

void TestModels::json_forms()
{
    QFETCH(int, form);
    QFETCH(QByteArray, expected);
    // One value covers text with each kind of escape, a number, a boolean, null and both empty
    // containers, which the pretty forms must keep on one line.
    const Json value(
        Json::Object{{QStringLiteral("k"), Json::Array{QStringLiteral("a\"\\\n\x01\x7f"
                                                                      "é🙂"),
                                                       1, true, nullptr, Json::Object{}, Json::Array{}}}});
    const QByteArray text = form == 0   ? write_pretty(value)
                            : form == 1 ? write_pretty_ascii(value)
                                        : write_compact_ascii(value);
    QCOMPARE(text, expected);
}

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"
