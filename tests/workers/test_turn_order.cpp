/*
 * Checks how turns are handed out and grouped into rounds, with no server or thread involved. The
 * table feeds one session and a count of turns to the free take_turn and compares the plan and the
 * stored index it leaves behind. The other cases drive a TurnOrder over a shared session:
 * begin_run first, then take and add_reply for each turn, and close_round once the speaking order
 * has come to its end.
 */
#include "workers/turn_order.h"

#include <QtTest>

// QTest needs the metatype to hold a TurnPlan in a data column and to fetch it again.
Q_DECLARE_METATYPE(TurnPlan)

// Whose turn it is and the rounds the turns make, without a server: the turn as a table, then a run's
// rounds over a shared session.

namespace {

// The one message stored here has the user role, so it does not count as a turn; a run over this
// session starts from zero replies.
Session session_of(const QStringList &models, qint64 next_index = 0, int max_turns = 6, bool unlimited = false)
{
    Session session;
    session.topic = QStringLiteral("Whose turn is it?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = models;
    session.next_model_index = next_index;
    session.max_turns = max_turns;
    session.unlimited = unlimited;
    return session;
}

} // namespace

class TestTurnOrder : public QObject
{
    Q_OBJECT

private slots:
    void take_turn_data();
    void take_turn();
    void rounds_close_complete_or_not();
    void a_run_counts_the_replies_before_it();
};

void TestTurnOrder::take_turn_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<qint64>("index");
    QTest::addColumn<int>("max_turns");
    QTest::addColumn<bool>("unlimited");
    QTest::addColumn<qint64>("turns");
    QTest::addColumn<TurnPlan>("plan");
    QTest::addColumn<qint64>("index_after");

    const QStringList abc{"a", "b", "c"};
    QTest::newRow("first of three") << abc << qint64(0) << 6 << false << qint64(0)
                                    << TurnPlan{abc, "a", "b", false} << qint64(1);
    QTest::newRow("the last wraps to the first")
        << abc << qint64(2) << 6 << false << qint64(2) << TurnPlan{abc, "c", "a", false} << qint64(0);
    // With three models, -1 has to mean position 2, so c speaks and the index moves on to 0. In
    // C++ -1 % 3 is -1, so a bare remainder would point outside the list.
    QTest::newRow("a negative stored index still names a model")
        << abc << qint64(-1) << 6 << false << qint64(0) << TurnPlan{abc, "c", "a", false} << qint64(0);
    // 7 mod 3 is 1, so b speaks, c follows, and the stored index comes back into range as 2.
    QTest::newRow("an index past the end still names a model")
        << abc << qint64(7) << 6 << false << qint64(0) << TurnPlan{abc, "b", "c", false} << qint64(2);
    // Five of six turns are taken, so a speaks the sixth. The next name is empty, yet the index
    // still advances to 1.
    QTest::newRow("nobody follows the limit's last turn")
        << abc << qint64(0) << 6 << false << qint64(5) << TurnPlan{abc, "a", "", false} << qint64(1);
    // At the limit the index stays at 1, so b has not lost its place.
    QTest::newRow("the limit takes no turn")
        << abc << qint64(1) << 6 << false << qint64(6) << TurnPlan{abc, "", "", true} << qint64(1);
    QTest::newRow("unlimited ignores the limit")
        << abc << qint64(0) << 6 << true << qint64(60) << TurnPlan{abc, "a", "b", false} << qint64(1);
    QTest::newRow("a lone speaker has nobody to load ahead")
        << QStringList{"a"} << qint64(0) << 6 << false << qint64(0) << TurnPlan{{"a"}, "a", "", false} << qint64(0);
    // Position 1 holds a again, so there is no other model to name as next, while the index still
    // moves by one position.
    QTest::newRow("a model that speaks again loads nobody ahead")
        << QStringList{"a", "a", "b"} << qint64(0) << 6 << false << qint64(0)
        << TurnPlan{{"a", "a", "b"}, "a", "", false} << qint64(1);
    // An empty list must be caught before any wrapping, since a remainder by zero is undefined.
    // The index 3 stays as it was.
    QTest::newRow("no models, no turn")
        << QStringList{} << qint64(3) << 6 << false << qint64(0) << TurnPlan{} << qint64(3);
}

void TestTurnOrder::take_turn()
{
    QFETCH(QStringList, models);
    QFETCH(qint64, index);
    QFETCH(int, max_turns);
    QFETCH(bool, unlimited);
    QFETCH(qint64, turns);
    QFETCH(TurnPlan, plan);
    QFETCH(qint64, index_after);
    Session session = session_of(models, index, max_turns, unlimited);
    // The leading :: picks the free function; inside this class the bare name would find the test
    // slot instead.
    const TurnPlan taken = ::take_turn(session, turns);
    QCOMPARE(taken.models, plan.models);
    QCOMPARE(taken.speaker, plan.speaker);
    QCOMPARE(taken.next, plan.next);
    QCOMPARE(taken.limit_reached, plan.limit_reached);
    QCOMPARE(session.next_model_index, index_after);
}

void TestTurnOrder::rounds_close_complete_or_not()
{
    // The limit is 0 here, so the run can take turns just because unlimited is set.
    const SessionPtr session = make_shared_session(session_of({"a", "b"}, 0, 0, true));
    TurnOrder turns(session);
    turns.begin_run();
    // One round: both reply.
    const auto speak = [&](const QString &reply) {
        // An empty reply is not added, but its turn has been taken, so the speaking order still
        // moves on.
        const TurnPlan plan = turns.take();
        if (!reply.isEmpty()) turns.add_reply(plan.speaker, reply);
        return plan;
    };
    speak("a1");
    QVERIFY(!turns.round_ends());
    const TurnPlan last = speak("b1");
    QVERIFY(turns.round_ends());
    const std::optional<ClosedRound> first = turns.close_round(last.models);
    QVERIFY(first);
    QCOMPARE(first->replies, (Round{{"a", "a1"}, {"b", "b1"}}));
    QVERIFY(!first->previous);
    QCOMPARE(turns.completed_rounds(), 1);

    // b gives no reply: the round is not complete and does not count.
    speak("a2");
    speak("");
    QVERIFY(!turns.close_round(last.models));
    QCOMPARE(turns.completed_rounds(), 1);

    // The next complete round reads the last complete one, not the broken one.
    speak("a3");
    speak("b3");
    const std::optional<ClosedRound> third = turns.close_round(last.models);
    QVERIFY(third);
    QCOMPARE(third->replies, (Round{{"a", "a3"}, {"b", "b3"}}));
    QCOMPARE(third->previous, (std::optional<Round>(Round{{"a", "a1"}, {"b", "b1"}})));
    QCOMPARE(turns.completed_rounds(), 2);
    // The five are a1, b1, a2, a3 and b3. The silent turn of b adds nothing, while a2 counts
    // although its round was never completed.
    QCOMPARE(turns.assistant_turns(), 5);

    // Every reply is stored as its speaker's message, in speaking order.
    QStringList stored;
    for (const Message &message : session->lock()->messages)
        if (message.role == QLatin1String("assistant")) stored.append(message.model.value_or(QString()) + '=' + message.content);
    QCOMPARE(stored, QStringList({"a=a1", "b=b1", "a=a2", "a=a3", "b=b3"}));
}

void TestTurnOrder::a_run_counts_the_replies_before_it()
{
    Session start = session_of({"a", "b"}, 1, 3);
    start.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("one"), QStringLiteral("a")));
    start.messages.append(Message(QStringLiteral("assistant"), QStringLiteral("two"), QStringLiteral("b")));
    start.completion_reason = QStringLiteral("max_turns");
    const SessionPtr session = make_shared_session(start);
    TurnOrder turns(session);
    turns.begin_run();
    QCOMPARE(turns.assistant_turns(), 2);
    // Two earlier replies from two models amount to one round already measured when the run
    // begins.
    QCOMPARE(turns.measured_rounds(), 1);
    QVERIFY(session->lock()->completion_reason.isEmpty());
    // One turn is left before the limit; nobody is loaded after it.
    const TurnPlan plan = turns.take();
    QCOMPARE(plan.speaker, QStringLiteral("b"));
    QVERIFY(plan.next.isEmpty());
    turns.add_reply(plan.speaker, QStringLiteral("three"));
    // With the third reply stored, the limit of 3 is met and the next take hands out no turn.
    QVERIFY(turns.take().limit_reached);
}

QTEST_GUILESS_MAIN(TestTurnOrder)
#include "test_turn_order.moc"
