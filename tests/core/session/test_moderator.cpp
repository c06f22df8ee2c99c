/*
 * Checks both ends of the hidden moderator: the two messages that ask a model whether the debate
 * is over, and the reading of its answer. Replies are collapsed and cut by _compact, then labelled
 * and joined into the transcript that build_consensus_messages sends. The answer is free text from
 * a model, so parse_consensus_evaluation looks for a JSON object in several places and falls back
 * to "continue" when it finds none. The last test feeds it broken and random text and checks only
 * what must hold for any result.
 */
#include "core/session/consensus.h"

#include <QtTest>

#include <cmath>
#include <random>

namespace {

// The instructions are compared word for word, so a change of the wording in the code under test
// has to be made here as well.
const QString SYSTEM_TEXT = QStringLiteral(
    "You are Tavrin's hidden conversation moderator. Do not participate in the conversation and do not "
    "continue the dialogue. Judge whether the selected AI participants have finished answering the user's "
    "original topic. Evaluate semantic agreement, not identical wording. For a simple factual question, "
    "agreement on the same material answer is consensus even when participants add different supporting "
    "details. Use stalled only when meaningful disagreement remains but the discussion is repeating without "
    "progress. Otherwise use continue.\n"
    "\n"
    "Return exactly one JSON object and no other text:\n"
    "{\"status\":\"continue|consensus|stalled\",\"confidence\":0.0,\"summary\":\"brief conclusion\","
    "\"disagreement\":\"brief unresolved disagreement or empty string\"}");

const QString ELLIPSIS = QStringLiteral("\u2026");

// Builds a session from three parallel lists, where entry n of each describes message n. The lists
// must be equally long, because the loop runs over the roles and indexes the other two.
Session session_with(const QStringList &roles, const QStringList &models, const QStringList &contents)
{
    Session session;
    // The topic is more than the first user message in the rows below, which shows that the prompt
    // takes it from the session and not from the messages.
    session.topic = QStringLiteral("Is water wet?\nAnswer briefly.");
    session.conversation_mode = QStringLiteral("Debate");
    session.selected_models = {QStringLiteral("alpha"), QStringLiteral("beta")};
    for (qsizetype n = 0; n < roles.size(); ++n) {
        // A null model text stands for a message without a model.
        const std::optional<QString> model =
            models.at(n).isNull() ? std::nullopt : std::optional<QString>(models.at(n));
        session.messages.append(Message(roles.at(n), contents.at(n), model));
    }
    return session;
}

} // namespace

class TestModerator : public QObject
{
    Q_OBJECT

private slots:
    void compact_data();
    void compact();
    void consensus_messages_data();
    void consensus_messages();
    void parse_data();
    void parse();
    void parse_never_fails_data();
    void parse_never_fails();
};

void TestModerator::compact_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    const QString a450 = QString(450, 'a');
    // White space collapses before the length is measured: 450 + 1 + 449 = 900, so nothing is cut
    // even though the raw text is longer.
    QTest::newRow("exactly the limit after collapsing")
        << "  " + a450 + " \n\t " + QString(449, 'b') + "  " << 900 << a450 + " " + QString(449, 'b');
    // The ellipsis counts towards the limit: 899 letters and the mark make 900.
    QTest::newRow("one over the limit") << QString(901, 'a') << 900 << QString(899, 'a') + ELLIPSIS;
    // The first 899 characters end in the space, which is dropped before the mark. The result is
    // therefore 899 long, one below the limit.
    QTest::newRow("cut before a space drops it")
        << QString(898, 'a') + " bbbbbbbbbb" << 900 << QString(898, 'a') + ELLIPSIS;
    // Each emoji takes two UTF-16 units, so 901 of them are 1802 units but only 901 characters,
    // one too many.
    QTest::newRow("an emoji counts once and is never split")
        << QStringLiteral("\U0001F600").repeated(901) << 900
        << QStringLiteral("\U0001F600").repeated(899) + ELLIPSIS;
    // The no-break space and the line separator form one run and become one space; the ideographic
    // space and U+0085 at the end are trimmed away.
    QTest::newRow("Unicode white space collapses") << "a\u00a0\u2028b\u3000\u0085" << 900 << "a b";
    QTest::newRow("zero width space is no white space") << "a\u200bb" << 900 << "a\u200bb";
    QTest::newRow("small limit") << "hello world" << 5 << "hell" + ELLIPSIS;
}

void TestModerator::compact()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    QCOMPARE(_compact(text, limit), expected);
}

void TestModerator::consensus_messages_data()
{
    QTest::addColumn<QStringList>("roles");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<QStringList>("contents");
    QTest::addColumn<QString>("transcript");
    // With no replies the transcript is empty, but its heading still closes the message.
    QTest::newRow("only the topic") << QStringList{"user"} << QStringList{QString()}
                                    << QStringList{"Is water wet?"} << "";
    // The user's message and the report are left out. A reply with an empty model name and one
    // without a model both get the label AI, and the last reply of 950 characters is cut to 899
    // and an ellipsis.
    QTest::newRow("assistant replies only, labelled, compacted")
        << QStringList{"user", "assistant", "report", "assistant", "assistant"}
        << QStringList{QString(), "alpha", "Tavrin", "", QString()}
        << QStringList{"Is water wet?", "  Yes,\n\n it   is. ", "General Consensus Report", "No.",
                       QString(950, 'x')}
        << "[alpha]\nYes, it is.\n\n[AI]\nNo.\n\n[AI]\n" + QString(899, 'x') + ELLIPSIS;
}

void TestModerator::consensus_messages()
{
    QFETCH(QStringList, roles);
    QFETCH(QStringList, models);
    QFETCH(QStringList, contents);
    QFETCH(QString, transcript);
    const ChatMessages messages = build_consensus_messages(session_with(roles, models, contents));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0), (ChatMessage{"system", SYSTEM_TEXT}));
    // The line break inside the topic survives, so the topic is passed on as it is and only the
    // replies are compacted.
    QCOMPARE(messages.at(1), (ChatMessage{"user", "Original topic:\nIs water wet?\nAnswer briefly.\n\n"
                                                  "Conversation mode: Debate\nParticipants: alpha, beta\n\n"
                                                  "Discussion transcript:\n" +
                                                      transcript}));
}

// The rows follow the reader's steps: first finding the object, then the status, the confidence
// and the two texts. A member that is missing from the object reads as "continue", 0.0 or an empty
// text.
void TestModerator::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");
    QTest::addColumn<double>("confidence");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("disagreement");

    // This is also the result for an answer that cannot be read, so a garbled reply does not end a
    // debate.
    const QString c = "continue";
    // Candidates.
    QTest::newRow("only white space") << " \n\t " << c << 0.0 << ""
                                      << "";
    QTest::newRow("plain object")
        << R"({"status":"stalled","confidence":0.4,"summary":" Both repeat. ","disagreement":"The year"})"
        << "stalled" << 0.4 << "Both repeat."
        << "The year";
    // The objects before and after the fence carry other statuses, so the result shows which one
    // was taken. Line breaks inside the fenced object must not end the search.
    QTest::newRow("fenced json beats objects in the prose")
        << "First {\"status\":\"stalled\"} "
           "then:\n```json\n{\"status\":\"consensus\",\n\"confidence\":0.8}\n```\n"
           "and {\"status\":\"continue\"}"
        << "consensus" << 0.8 << ""
        << "";
    // The object after the fence rules out the simpler way: the stretch from the first brace to
    // the last one would hold the fence marks and be no JSON, giving "continue".
    QTest::newRow("fence tag in capitals") << "Verdict ```JSON {\"status\":\"consensus\"} ``` {\"x\":1}"
                                           << "consensus" << 0.0 << ""
                                           << "";
    QTest::newRow("untagged fence") << "Verdict ```\n{\"status\":\"consensus\"}```, {\"x\":1}"
                                    << "consensus" << 0.0 << ""
                                    << "";
    QTest::newRow("first of two fences")
        << "```json {\"status\":\"stalled\"}```\n```json {\"status\":\"consensus\"}```"
        << "stalled" << 0.0 << ""
        << "";
    // The inner braces close before the object does, so a search that stops at the first closing
    // brace would cut it short. The nested object then comes back as the summary in compact JSON.
    QTest::newRow("nested object up to the brace before the fence")
        << "x ```json\n{\"summary\":{\"a\":{\"b\":1}},\"status\":\"consensus\"}\n``` y"
        << "consensus" << 0.0 << R"({"a":{"b":1}})"
        << "";
    // The fence sits inside a string of a valid object. Its content {x} does not parse, so the
    // next candidate, the whole text, has to be tried.
    QTest::newRow("fenced text that is no JSON gives way to the whole text")
        << R"({"status":"consensus","summary":"```json {x} ```"})"
        << "consensus" << 0.0 << "```json {x} ```"
        << "";
    QTest::newRow("one object inside prose")
        << "Sure! {\"status\":\"stalled\",\"confidence\":\"0.75\"} Hope it helps."
        << "stalled" << 0.75 << ""
        << "";
    QTest::newRow("array without an object inside") << "[1, 2]" << c << 0.0 << ""
                                                    << "";
    // The whole text parses, but as an array. The stretch from the first brace to the last one
    // then supplies the object.
    QTest::newRow("array holding an object: the slice is used") << R"([{"status":"consensus"}])"
                                                                << "consensus" << 0.0 << ""
                                                                << "";
    QTest::newRow("number") << "42" << c << 0.0 << ""
                            << "";
    // An object that fails to parse loses all its members, so the valid status beside NaN is not
    // used either.
    QTest::newRow("NaN is no JSON") << R"({"status":"consensus","confidence":NaN})" << c << 0.0 << ""
                                    << "";
    QTest::newRow("trailing comma is no JSON") << R"({"status":"consensus",})" << c << 0.0 << ""
                                               << "";
    QTest::newRow("raw tab inside a string is no JSON")
        << "{\"status\":\"consensus\",\"summary\":\"a\tb\"}" << c << 0.0 << ""
        << "";
    QTest::newRow("duplicate member: the last counts") << R"({"status":"stalled","status":"consensus"})"
                                                       << "consensus" << 0.0 << ""
                                                       << "";
    // Half a surrogate pair does not spoil the object: it is replaced by U+FFFD and the status
    // still counts.
    QTest::newRow("unpaired surrogate escape") << R"({"status":"consensus","summary":"a\ud800b"})"
                                               << "consensus" << 0.0 << "a\uFFFDb"
                                               << "";
    // Joins several hard cases in one answer; parse_never_fails_data cuts up the same text. The
    // number is beyond a double and ends as 1.0, and the array is written back without spaces.
    QTest::newRow("every kind of value in a fence")
        << "Verdict:\n```json\n{\"status\": \"consensus\", \"confidence\": 1e400, \"summary\": "
           "\"Paris \\ud83d\\ude00\", \"disagreement\": [1, {\"a\": null}]}\n```"
        << "consensus" << 1.0 << "Paris \U0001F600"
        << R"([1,{"a":null}])";
    QTest::newRow("surrogate pair escape") << R"({"status":"consensus","summary":"\ud83d\ude00"})"
                                           << "consensus" << 0.0 << "\U0001F600"
                                           << "";

    // Status.
    QTest::newRow("status in capitals with spaces") << R"({"status":" Consensus\n"})"
                                                    << "consensus" << 0.0 << ""
                                                    << "";
    QTest::newRow("unknown status") << R"({"status":"agree"})" << c << 0.0 << ""
                                    << "";
    // A status that cannot be used falls back alone; the confidence beside it is kept.
    QTest::newRow("null status") << R"({"status":null,"confidence":0.5})" << c << 0.5 << ""
                                 << "";
    QTest::newRow("status not a text") << R"({"status":["consensus"]})" << c << 0.0 << ""
                                       << "";
    // U+FEFF is a character, not white space: the text is no status and no decimal.
    QTest::newRow("status after a byte-order mark") << "{\"status\":\"\uFEFFconsensus\"}" << c << 0.0 << ""
                                                    << "";
    QTest::newRow("escaped byte-order mark before a status")
        << R"({"status":"\ufeffstalled"})" << c << 0.0 << ""
        << "";
    // The status is still read although the confidence is not, so each member falls back on its
    // own.
    QTest::newRow("confidence after a byte-order mark")
        << "{\"status\":\"stalled\",\"confidence\":\"\uFEFF0.5\"}"
        << "stalled" << 0.0 << ""
        << "";
    QTest::newRow("summary keeps a leading byte-order mark")
        << "{\"summary\":\"\uFEFFYes\",\"disagreement\":\"\uFEFF\"}" << c << 0.0
        << QStringLiteral("\uFEFFYes") << QStringLiteral("\uFEFF");

    // Confidence.
    QTest::newRow("confidence above one") << R"({"confidence":1.7})" << c << 1.0 << ""
                                          << "";
    QTest::newRow("negative confidence") << R"({"confidence":-0.2})" << c << 0.0 << ""
                                         << "";
    QTest::newRow("integer confidence") << R"({"confidence":1})" << c << 1.0 << ""
                                        << "";
    QTest::newRow("confidence as text") << R"({"confidence":"0.9"})" << c << 0.9 << ""
                                        << "";
    QTest::newRow("confidence text with white space") << R"({"confidence":" 0.5\n"})" << c << 0.5 << ""
                                                      << "";
    QTest::newRow("confidence word") << R"({"confidence":"high"})" << c << 0.0 << ""
                                     << "";
    // A confidence given as text follows a narrower form than a JSON number: digits, with a point
    // only between digits. An exponent is read in a number but makes a text count as 0.0.
    QTest::newRow("exponent in a text is no decimal") << R"({"confidence":"1e-1"})" << c << 0.0 << ""
                                                      << "";
    QTest::newRow("leading point in a text is no decimal") << R"({"confidence":".5"})" << c << 0.0 << ""
                                                           << "";
    QTest::newRow("trailing point in a text is no decimal") << R"({"confidence":"5."})" << c << 0.0 << ""
                                                            << "";
    QTest::newRow("inf in a text is no decimal") << R"({"confidence":"inf"})" << c << 0.0 << ""
                                                 << "";
    // A boolean counts as a number here, true as 1 and false as 0, whereas an array or null gives
    // 0.0.
    QTest::newRow("confidence true") << R"({"confidence":true})" << c << 1.0 << ""
                                     << "";
    QTest::newRow("confidence false") << R"({"confidence":false})" << c << 0.0 << ""
                                      << "";
    QTest::newRow("confidence null") << R"({"confidence":null})" << c << 0.0 << ""
                                     << "";
    QTest::newRow("confidence in an array") << R"({"confidence":[0.5]})" << c << 0.0 << ""
                                            << "";
    // A number too large for a double must not make the whole object unreadable: the status is
    // kept and the confidence ends at the upper limit. The next row does the same at the lower
    // one.
    QTest::newRow("confidence beyond a double") << R"({"status":"consensus","confidence":1e400})"
                                                << "consensus" << 1.0 << ""
                                                << "";
    QTest::newRow("negative confidence beyond a double") << R"({"status":"stalled","confidence":-1e400})"
                                                         << "stalled" << 0.0 << ""
                                                         << "";
    // These 24 digits do not fit a 64-bit integer either, and the value still ends at 1.0.
    QTest::newRow("integer beyond 64 bits")
        << R"({"status":"consensus","confidence":123456789012345678901234})"
        << "consensus" << 1.0 << ""
        << "";
    QTest::newRow("decimal text beyond a double")
        << R"({"confidence":")" + QString(400, '9') + R"("})" << c << 1.0 << ""
        << "";

    // Summary and disagreement.
    QTest::newRow("null summary") << R"({"summary":null,"disagreement":null})" << c << 0.0 << ""
                                  << "";
    QTest::newRow("blank values") << R"({"summary":false,"disagreement":[]})" << c << 0.0 << ""
                                  << "";
    // Zero and empty containers count as blank and give an empty text, so 0 vanishes while 42
    // further down is written out.
    QTest::newRow("zero and empty object") << R"({"summary":0,"disagreement":{}})" << c << 0.0 << ""
                                           << "";
    QTest::newRow("texts trimmed") << R"({"summary":"  Yes.  ","disagreement":"\n Year \t"})" << c << 0.0
                                   << "Yes."
                                   << "Year";
    // Values that are neither texts nor blank are written as JSON without spaces, so "[1, true]"
    // loses the one after its comma.
    QTest::newRow("other values as compact JSON")
        << R"({"summary":42,"disagreement":[1, true]})" << c << 0.0 << "42"
        << "[1,true]";
}

void TestModerator::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(double, confidence);
    QFETCH(QString, summary);
    QFETCH(QString, disagreement);
    const ConsensusEvaluation evaluation = parse_consensus_evaluation(text);
    QCOMPARE(evaluation.status, status);
    // QCOMPARE allows doubles a tiny relative difference, but an expected 0.0 is met only by zero
    // itself.
    QCOMPARE(evaluation.confidence, confidence);
    QCOMPARE(evaluation.summary, summary);
    QCOMPARE(evaluation.disagreement, disagreement);
}

// Each row holds a whole list of texts, because thousands of separate rows would bury the output.
void TestModerator::parse_never_fails_data()
{
    QTest::addColumn<QStringList>("texts");

    const QString answer =
        "Verdict:\n```json\n{\"status\": \"consensus\", \"confidence\": 1e400, \"summary\": "
        "\"Paris \\ud83d\\ude00\", \"disagreement\": [1, {\"a\": null}]}\n```";
    QStringList prefixes;
    // Runs from the empty text up to and including the full answer, so the cut falls once at each
    // place: inside the fence, an escape, the number and the nested array.
    for (qsizetype n = 0; n <= answer.size(); ++n)
        prefixes.append(answer.left(n));
    QTest::newRow("every prefix of an answer") << prefixes;

    // Pieces that make the readers branch: fences, braces, numbers out of range, escapes.
    const QStringList pieces = {"{",       "}",        "[",          "]",      "\"status\"",
                                ":",       ",",        "```",        "json",   " ",
                                "\n",      "\"",       "\\",         "\\u",    "d800",
                                "dc00",    "1e400",    "-",          "0",      "12345678901234567890123",
                                ".",       "e",        "null",       "true",   "\"consensus\"",
                                "\"0.5\"", "\xc3\xa9", "\U0001F600", "\u00a0", "NaN"};
    // The fixed seed gives the same texts on each run. The numbers are taken with % instead of a
    // standard distribution, whose results may differ between library implementations.
    std::mt19937 random(7);
    QStringList random_texts;
    for (int n = 0; n < 3000; ++n) {
        QString text;
        // The length is drawn once, from 0 to 23 pieces, so empty texts occur too.
        for (int length = int(random() % 24); length > 0; --length)
            text += pieces.at(random() % pieces.size());
        random_texts.append(text);
    }
    QTest::newRow("random pieces") << random_texts;

    QStringList noise;
    // These draws continue the generator used above, so a change to the number of pieces or texts
    // there also changes the bytes here.
    for (int n = 0; n < 500; ++n) {
        QByteArray bytes;
        for (int length = int(random() % 40); length > 0; --length)
            bytes += char(random() % 256);
        // Invalid sequences become U+FFFD in this step, so the reader gets a proper QString made
        // from noise, not the raw bytes.
        noise.append(QString::fromUtf8(bytes));
    }
    QTest::newRow("random bytes") << noise;
}

// No exact result can be stated for such texts, so only the promises that hold for every
// evaluation are checked: a known status, a confidence from 0 to 1 and texts without white space
// at either end.
void TestModerator::parse_never_fails()
{
    QFETCH(QStringList, texts);
    for (const QString &text : texts) {
        const ConsensusEvaluation evaluation = parse_consensus_evaluation(text);
        QVERIFY2(VALID_STATUSES.contains(evaluation.status), qPrintable(text));
        // Written as two bounds that must both hold, so NaN fails as well, since every comparison
        // with it is false.
        QVERIFY2(evaluation.confidence >= 0.0 && evaluation.confidence <= 1.0, qPrintable(text));
        QCOMPARE(evaluation.summary, evaluation.summary.trimmed());
        QCOMPARE(evaluation.disagreement, evaluation.disagreement.trimmed());
    }
}

QTEST_GUILESS_MAIN(TestModerator)
#include "test_moderator.moc"
