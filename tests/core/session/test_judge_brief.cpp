/*
 * Checks how a debate is laid out for a judge model without giving away who said what. A seeded
 * shuffle picks the order of the models, that order hands out the labels Participant A, B and C,
 * and the brief puts those labels wherever a model name stood. Once the verdict is back, the same
 * order turns labels into names again, so one order has to serve both directions. A fixed
 * two-round session feeds the brief test; the other tests pass their own short lists.
 */
#include "core/session/consensus.h"
#include "core/session/judge_brief.h"

#include <QtTest>

// What an impartial judge reads: labels in a shuffled order, no names, the last round in full.

namespace {

const QString LLAMA = QStringLiteral("llama3.2:latest");
const QString MISTRAL = QStringLiteral("mistral:7b");
const QString QWEN = QStringLiteral("qwen2.5:7b");

// Builds two full rounds of three speakers, split by a user remark. Model names are planted in the
// topic, in the remark and inside a reply, since each of these places reaches the judge and has to
// be relabelled. The role holds two spaces in a row, which the brief is expected to collapse to
// "the skeptic".
Session debate()
{
    Session session;
    session.id = QStringLiteral("session-1");
    session.topic = QStringLiteral("Is a hot dog a sandwich? Ask mistral:7b too.");
    session.selected_models = {LLAMA, MISTRAL, QWEN};
    session.participants.insert(MISTRAL, ParticipantSettings{QStringLiteral("the  skeptic"), {}, {}});
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    // At 1200 characters this first-round reply is expected back as 899 characters and an
    // ellipsis, while the equally long reply of the last round must come through whole.
    session.messages.append(Message(QStringLiteral("assistant"), QString(1200, QLatin1Char('x')), LLAMA));
    session.messages.append(
        Message(QStringLiteral("assistant"), QStringLiteral("No, says mistral."), MISTRAL));
    session.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("Yes."), QWEN));
    session.messages.append(Message(QStringLiteral("user"), QStringLiteral("Think of tacos, qwen2.5:7b.")));
    session.messages.append(Message(QStringLiteral("assistant"),
                                    QStringLiteral("I agree with qwen2.5:7b now. ") + QString(1200, 'y'),
                                    LLAMA));
    session.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("Still no."), MISTRAL));
    session.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("Tacos too."), QWEN));
    return session;
}

} // namespace

class TestJudgeBrief : public QObject
{
    Q_OBJECT

private slots:
    void order_is_replayable_and_shuffled();
    void brief_hides_every_name();
    void labels_read_back_as_names_data();
    void labels_read_back_as_names();
};

void TestJudgeBrief::order_is_replayable_and_shuffled()
{
    const QStringList models{LLAMA, MISTRAL, QWEN};
    QSet<QString> orders;
    for (int round = 1; round <= 20; ++round) {
        // The session id and the round are the inputs of the shuffle, so the same pair must give
        // the same order on a second call.
        const QStringList order = judge_order(QStringLiteral("session-1"), round, models);
        QCOMPARE(order, judge_order(QStringLiteral("session-1"), round, models));
        QCOMPARE(QSet<QString>(order.cbegin(), order.cend()), QSet<QString>(models.cbegin(), models.cend()));
        orders.insert(order.join(','));
    }
    // Twenty rounds see more than one order; the first speaker does not always come first.
    QVERIFY(orders.size() > 1);
    // Three models can be arranged in 3 * 2 * 1 = 6 ways, so more distinct orders would mean a
    // lost or repeated name.
    QVERIFY(orders.size() <= 6);
}

void TestJudgeBrief::brief_hides_every_name()
{
    const Session session = debate();
    // The position in this list fixes the label: QWEN is Participant A, LLAMA is B and MISTRAL is
    // C, although the debate itself ran LLAMA, MISTRAL, QWEN.
    const QStringList order{QWEN, LLAMA, MISTRAL};
    const ChatMessages messages = build_judge_messages(session, order);
    QCOMPARE(messages.size(), 2);
    const QString all = messages[0].content + messages[1].content;
    for (const QString &name : {LLAMA, MISTRAL, QWEN})
        QVERIFY2(!all.contains(name), qPrintable(all));
    // The schema is stated in the instructions too.
    QVERIFY(messages[0].content.endsWith(QString::fromUtf8(write_compact_ascii(verdict_format()))));
    const QString brief = messages[1].content;
    QVERIFY(brief.startsWith(QStringLiteral("Topic:\nIs a hot dog a sandwich? Ask Participant C too.\n")));
    QVERIFY(brief.contains(QStringLiteral("The user's remarks:\n- Think of tacos, Participant A.")));
    // The last round in full, in the judge's order, the role with its label.
    QVERIFY(brief.contains(
        QStringLiteral("The last round, in full:\n[Participant A]\nTacos too.\n\n[Participant B]\n"
                       "I agree with Participant A now. ") +
        QString(1200, 'y') + QStringLiteral("\n\n[Participant C, role: the skeptic]\nStill no.")));
    // Earlier rounds shortened.
    QVERIFY(brief.contains(QStringLiteral("Earlier rounds, shortened:\n[Participant B]\n") +
                           QString(899, 'x') + QChar(0x2026)));
    // A word that only contains a name is no name.
    Session short_names = session;
    // One-letter names make plain text replacement fail: with the order b, a the speaker "a" is
    // Participant B, yet the letters inside "banana" must stay.
    short_names.selected_models = {QStringLiteral("a"), QStringLiteral("b")};
    short_names.messages = {
        Message(QStringLiteral("user"), QStringLiteral("T")),
        Message(QStringLiteral("assistant"), QStringLiteral("a banana, b."), QStringLiteral("a"))};
    QVERIFY(build_judge_messages(short_names, {QStringLiteral("b"), QStringLiteral("a")})[1].content.endsWith(
        QStringLiteral("[Participant B]\nParticipant B banana, Participant A.")));
}

void TestJudgeBrief::labels_read_back_as_names_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("each label")
        << "Participant B still disagrees with Participant A."
        << "Participant B (mistral:7b) still disagrees with Participant A (qwen2.5:7b).";
    // Three models use up the labels A to C, so D has no name to stand for and is left as written.
    QTest::newRow("a label beyond the order stays") << "Participant D is absent."
                                                    << "Participant D is absent.";
    QTest::newRow("no label") << "All agree."
                              << "All agree.";
    QTest::newRow("not a label") << "Participants Agree; Participant Alpha."
                                 << "Participants Agree; Participant Alpha.";
}

void TestJudgeBrief::labels_read_back_as_names()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // MISTRAL is second here, so Participant B reads as mistral:7b; in the brief test above it was
    // C.
    QCOMPARE(with_names(text, {QWEN, MISTRAL, LLAMA}), expected);
    QCOMPARE(
        labels_note({QWEN, MISTRAL}),
        QStringLiteral("\n\nIn the last verdict: Participant A is qwen2.5:7b, Participant B is mistral:7b."));
    // Without an order there is nothing to explain, and the note is empty rather than a heading
    // with no names.
    QCOMPARE(labels_note({}), QString());
}

QTEST_GUILESS_MAIN(TestJudgeBrief)
#include "test_judge_brief.moc"
