/*
 * Checks how a model's own role, temperature and thinking switch travel between a session, its
 * file, the chat request and the label and summary texts. Data slots build rows with voice(), and
 * the test slot of the same name fetches each row and compares the result with it. Stored settings
 * are compared through describe(), so a mismatch prints readable lines. The file tests write with
 * to_dict and write_pretty and read back through a simdjson parser, so both directions must agree.
 * The request test fills a ChatOptions first and then lets apply_participant add to it.
 */
#include "core/server/ollama_client.h"
#include "core/session/conversation.h"
#include "core/session/models.h"
#include "core/session/participants.h"

#include <QtTest>

// Each participant's own settings: how the session file holds them, how odd stored values read,
// and how a turn's request carries them.

Q_DECLARE_METATYPE(Participants)
Q_DECLARE_METATYPE(ParticipantSettings)
Q_DECLARE_METATYPE(TemperatureInput)

namespace {

// An omitted argument, or {} in its place, means "not set", which differs from 0.0 and from false.
// The values go into ParticipantSettings by position, so the order here must match the order of
// its members.
ParticipantSettings voice(const QString &role, std::optional<double> temperature = std::nullopt,
                          std::optional<bool> think = std::nullopt)
{
    return ParticipantSettings{role, temperature, think};
}

// One line per participant, so that a failing comparison shows what differs.
QStringList describe(const Participants &participants)
{
    QStringList lines;
    // The conditions test whether a value is present, not what it is: a temperature of 0 prints as
    // a number and think=false as "off", while "-" means unset. Brackets around the role make
    // blanks visible. Passing the strings in one arg() call keeps a "%1" inside a name or role
    // from being replaced in turn.
    for (auto it = participants.cbegin(); it != participants.cend(); ++it)
        lines << QStringLiteral("%1: role=[%2] temperature=%3 think=%4")
                     .arg(it.key(), it->role,
                          it->temperature ? temperature_text(*it->temperature) : QStringLiteral("-"),
                          it->think ? (*it->think ? QStringLiteral("on") : QStringLiteral("off"))
                                    : QStringLiteral("-"));
    return lines;
}

// The id and both times are constants, so two sessions built here differ only in the models and
// participants passed in. The whole-text comparison in session_file() depends on that.
Session fixed_session(const QStringList &models, const Participants &participants)
{
    Session session;
    session.id = QStringLiteral("id-1");
    session.created = session.modified = QStringLiteral("2024-05-01T10:00:00+00:00");
    session.selected_models = models;
    session.participants = participants;
    return session;
}

Session read_back(const QByteArray &text)
{
    // Parsed elements point into memory owned by the parser, so it has to stay alive until
    // from_dict has finished building the Session.
    simdjson::dom::parser parser;
    return Session::from_dict(parse_json(parser, text));
}

} // namespace

// Qt Test runs the private slots and calls a slot ending in _data first, to supply the rows for
// the slot without that ending. Renaming one of a pair therefore means renaming both.
class TestParticipants : public QObject
{
    Q_OBJECT

private slots:
    void session_file_data();
    void session_file();
    void odd_stored_values_data();
    void odd_stored_values();
    void header_read_keeps_settings();
    void chat_body_data();
    void chat_body();
    void parse_temperature_data();
    void parse_temperature();
    void labels_and_summaries();
};

// The member sits right after "models", holds only values that differ from the defaults, and is
// left out (the file keeps its form) when no participant has settings.
void TestParticipants::session_file_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<Participants>("participants");
    QTest::addColumn<QByteArray>("member"); // the member's lines; empty: no member

    const QStringList abc{"a", "b", "c"};
    QTest::newRow("no settings: no member") << abc << Participants() << QByteArray();
    // A role of nothing but white space counts as no role, so "b" is as default as "a" and neither
    // is written.
    QTest::newRow("only default settings: no member")
        << abc << Participants{{"a", voice(QString())}, {"b", voice(" \n ")}} << QByteArray();
    // Here the settings are far from default, yet the name is missing from the models list, and
    // that alone keeps them out of the file.
    QTest::newRow("settings of a model not taking part: no member")
        << abc << Participants{{"z", voice("Skeptic", 0.5, true)}} << QByteArray();
    QTest::newRow("one value each, in the models' order")
        << abc
        << Participants{{"c", voice("Skeptic")}, {"a", voice(QString(), 0.7)}, {"b", voice({}, {}, false)}}
        << QByteArray("    \"participants\": {\n"
                      "      \"a\": {\n        \"temperature\": 0.7\n      },\n"
                      "      \"b\": {\n        \"think\": false\n      },\n"
                      "      \"c\": {\n        \"role\": \"Skeptic\"\n      }\n"
                      "    },\n");
    // In key order "b" would come first; it comes second because the models list decides. Whole
    // temperatures lose their fraction (2.0 is written as 2), and 0.0 is still written because it
    // was set. Quotes and line feeds are escaped, other scripts stay as plain UTF-8.
    QTest::newRow("every value; a role of lines, quotes and other scripts; whole temperatures")
        << QStringList{"qwen2.5:7b", "b"}
        << Participants{{"qwen2.5:7b", voice("Says \"no\"\nthen «non» 日本 😀", 2.0, true)},
                        {"b", voice({}, 0.0)}}
        << QByteArray("    \"participants\": {\n"
                      "      \"qwen2.5:7b\": {\n"
                      "        \"role\": \"Says \\\"no\\\"\\nthen «non» 日本 😀\",\n"
                      "        \"temperature\": 2,\n"
                      "        \"think\": true\n"
                      "      },\n"
                      "      \"b\": {\n        \"temperature\": 0\n      }\n"
                      "    },\n");
}

void TestParticipants::session_file()
{
    QFETCH(QStringList, models);
    QFETCH(Participants, participants);
    QFETCH(QByteArray, member);

    // The expected text is the file without settings plus the member's lines, put in just before
    // "conversation_mode". This checks the place of the member and that the rest of the file is
    // unchanged. With an empty member the replacement puts back the same text, so the output must
    // equal the plain file.
    const QByteArray plain = write_pretty(fixed_session(models, {}).to_dict());
    QByteArray expected = plain;
    expected.replace("    \"conversation_mode\"", member + "    \"conversation_mode\"");
    const QByteArray text = write_pretty(fixed_session(models, participants).to_dict());
    QCOMPARE(text, expected);

    // Read back: the settings of the models taking part, nothing else.
    Participants kept;
    // Default settings are filtered out as well, because they are not written and so cannot come
    // back: for the blank-role row above, kept is empty.
    for (auto it = participants.cbegin(); it != participants.cend(); ++it)
        if (models.contains(it.key()) && !it->is_default()) kept.insert(it.key(), *it);
    QCOMPARE(describe(read_back(text).participants), describe(kept));
}

// Stored values are never refused: what cannot be used reads as the default.
void TestParticipants::odd_stored_values_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<Participants>("expected");

    QTest::newRow("member of the wrong type") << QByteArray(R"("participants":["a"])") << Participants();
    QTest::newRow("member null") << QByteArray(R"("participants":null)") << Participants();
    // A bad entry costs only itself; its neighbour "b" is still read.
    QTest::newRow("a participant that is not an object")
        << QByteArray(R"("participants":{"a":"Skeptic","b":{"role":"Advocate"}})")
        << Participants{{"b", voice("Advocate")}};
    QTest::newRow("a model not taking part")
        << QByteArray(R"("participants":{"x":{"role":"Skeptic"}})") << Participants();
    // Only the value out of range is dropped, so "a" keeps its role. For "b" the temperature was
    // the sole setting, and with it gone no entry remains.
    QTest::newRow("temperature out of range, either side")
        << QByteArray(R"("participants":{"a":{"role":"R","temperature":2.5},"b":{"temperature":-0.1}})")
        << Participants{{"a", voice("R")}};
    // Nothing is converted: the text "0.7" is not a temperature, and neither the text "false" nor
    // the number 0 switches thinking off.
    QTest::newRow("temperature as text, think as text or number")
        << QByteArray(R"("participants":{"a":{"temperature":"0.7","think":"false"},"b":{"think":0}})")
        << Participants();
    QTest::newRow("role of the wrong type, blank role")
        << QByteArray(R"("participants":{"a":{"role":5,"think":true},"b":{"role":"  "}})")
        << Participants{{"a", voice({}, {}, true)}};
    // Inside the raw string \n and \t are JSON escapes, which the parser turns into a real line
    // feed and tab. The role must then read as empty, not as the stored blanks, or the bracketed
    // role in describe() would differ.
    QTest::newRow("a blank role beside a setting reads as none")
        << QByteArray(R"("participants":{"b":{"role":" \n\t ","temperature":0.5}})")
        << Participants{{"b", voice({}, 0.5)}};
    // JSON integers and decimals are both accepted, so 1 reads as 1.0. The limits 0 and 2 belong
    // to the range.
    QTest::newRow("whole-number temperature, range ends included, unknown members ignored")
        << QByteArray(R"("participants":{"a":{"temperature":1,"voice":"x"},"b":{"temperature":2.0},)"
                      R"("c":{"temperature":0}})")
        << Participants{{"a", voice({}, 1.0)}, {"b", voice({}, 2.0)}, {"c", voice({}, 0.0)}};
}

void TestParticipants::odd_stored_values()
{
    QFETCH(QByteArray, member);
    QFETCH(Participants, expected);
    const Session read = read_back(R"({"models":["a","b","c"],)" + member + "}");
    QCOMPARE(describe(read.participants), describe(expected));
    // An odd member must not disturb the models list, which the loop below also walks. For a model
    // without an entry, expected.value() yields default settings, so no role line is expected.
    QCOMPARE(read.selected_models, (QStringList{"a", "b", "c"}));
    // Only a role read as one gives the model a role line.
    for (const QString &model : read.selected_models)
        QCOMPARE(system_prompt(read, model).contains(QLatin1String("Your role:")),
                 expected.value(model).has_role());
}

// The sidebar's listing reads the same settings as a full read.
void TestParticipants::header_read_keeps_settings()
{
    const QByteArray text =
        write_pretty(fixed_session({"a", "b"}, {{"b", voice("Summarizer", 0.2, false)}}).to_dict());
    simdjson::dom::parser parser;
    // The header read is given the complete document, with one participant that has all three
    // settings, so losing a single one would show.
    const Session header = Session::header_from_dict(parse_json(parser, text));
    QCOMPARE(describe(header.participants), describe(Participants{{"b", voice("Summarizer", 0.2, false)}}));
}

// Temperature goes into "options" after num_ctx, thinking into "think"; a participant without
// settings sends the plain body.
void TestParticipants::chat_body_data()
{
    QTest::addColumn<qint64>("num_ctx");
    QTest::addColumn<ParticipantSettings>("settings");
    QTest::addColumn<QByteArray>("tail"); // what follows "stream": true

    // The casts matter: Qt Test requires the type streamed into a row to match the column's type,
    // and a bare 0 would be an int. A num_ctx of 0 adds no "options" member.
    QTest::newRow("no settings: the plain body") << qint64(0) << voice({}) << QByteArray("}");
    // The role travels in the system prompt, so the request options show no trace of it.
    QTest::newRow("a role alone changes no member")
        << qint64(8192) << voice("Skeptic") << QByteArray(R"(, "options": {"num_ctx": 8192}})");
    QTest::newRow("temperature alone")
        << qint64(0) << voice({}, 0.7) << QByteArray(R"(, "options": {"temperature": 0.7}})");
    QTest::newRow("temperature merged after num_ctx")
        << qint64(16384) << voice({}, 1.5)
        << QByteArray(R"(, "options": {"num_ctx": 16384, "temperature": 1.5}})");
    // Zero is treated differently for the two options: num_ctx 0 is left out, while a temperature
    // that was set to 0 is sent.
    QTest::newRow("zero temperature is sent")
        << qint64(0) << voice({}, 0.0) << QByteArray(R"(, "options": {"temperature": 0}})");
    QTest::newRow("think off after the options")
        << qint64(8192) << voice("R", 0.3, false)
        << QByteArray(R"(, "options": {"num_ctx": 8192, "temperature": 0.3}, "think": false})");
    QTest::newRow("think on without options")
        << qint64(0) << voice({}, {}, true) << QByteArray(R"(, "think": true})");
}

void TestParticipants::chat_body()
{
    QFETCH(qint64, num_ctx);
    QFETCH(ParticipantSettings, settings);
    QFETCH(QByteArray, tail);
    ChatOptions options{.num_ctx = num_ctx};
    // Must add to the options already filled in, not replace them: with num_ctx 16384 and
    // temperature 1.5, both have to appear in one "options" object.
    apply_participant(settings, options);
    const QByteArray body = OllamaClient::chat_body(QStringLiteral("m"), {{"user", "x"}}, options);
    QCOMPARE(body, R"({"model": "m", "messages": [{"role": "user", "content": "x"}], "stream": true)" + tail);
}

void TestParticipants::parse_temperature_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TemperatureInput>("expected");
    // The first member tells whether the text is acceptable, the second holds the number. Blank
    // input is valid without a number, which keeps "use the default" apart from a refused entry.
    QTest::newRow("blank is the default") << " " << TemperatureInput{true, std::nullopt};
    QTest::newRow("decimal") << "0.7" << TemperatureInput{true, 0.7};
    QTest::newRow("whole number, spaces around") << " 1 " << TemperatureInput{true, 1.0};
    QTest::newRow("leading point") << ".5" << TemperatureInput{true, 0.5};
    QTest::newRow("upper end") << "2.0" << TemperatureInput{true, 2.0};
    QTest::newRow("lower end") << "0" << TemperatureInput{true, 0.0};
    QTest::newRow("above the range") << "2.01" << TemperatureInput{false, std::nullopt};
    QTest::newRow("negative") << "-0.1" << TemperatureInput{false, std::nullopt};
    // Would be 0.1 and inside the range, but only plain decimal notation is accepted.
    QTest::newRow("exponent") << "1e-1" << TemperatureInput{false, std::nullopt};
    QTest::newRow("comma") << "0,7" << TemperatureInput{false, std::nullopt};
    QTest::newRow("word") << "warm" << TemperatureInput{false, std::nullopt};
    // Qt's own number parsing accepts "nan", and a NaN compares false with both limits, so a range
    // check written as "below 0 or above 2" would let it pass.
    QTest::newRow("nan") << "nan" << TemperatureInput{false, std::nullopt};
}

void TestParticipants::parse_temperature()
{
    QFETCH(QString, text);
    QFETCH(TemperatureInput, expected);
    // The leading :: is needed because this slot has the same name and hides the free function.
    const TemperatureInput input = ::parse_temperature(text);
    QCOMPARE(input.valid, expected.valid);
    QCOMPARE(input.value, expected.value);
}

void TestParticipants::labels_and_summaries()
{
    QCOMPARE(participant_label("a", voice({})), QStringLiteral("a"));
    QCOMPARE(participant_label("a", voice("  ")), QStringLiteral("a"));
    // The label must fit on one line: runs of white space become one space and the ends are
    // trimmed, giving "Skeptic: doubt it".
    QCOMPARE(participant_label("a", voice("Skeptic:\n  doubt\tit ")),
             QStringLiteral("a (Skeptic: doubt it)"));
    QCOMPARE(participant_summary(voice({})), QString());
    // Unlike the label, the summary keeps line feeds inside the role and trims only its ends.
    // Settings that are unset add no line, as the next case shows.
    QCOMPARE(participant_summary(voice(" Skeptic\nfirst ", 0.25, false)),
             QStringLiteral("Role: Skeptic\nfirst\nTemperature 0.25\nThinking off"));
    QCOMPARE(participant_summary(voice({}, {}, true)), QStringLiteral("Thinking on"));
    for (const ReadyRole &role : ready_roles())
        QVERIFY2(role.text.startsWith(role.name), qPrintable(role.text));
}

// Runs the slots under a QCoreApplication, without a display. The moc include after it is required
// because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestParticipants)
#include "test_participants.moc"
