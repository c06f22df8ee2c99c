/*
 * Steers a ConversationWorker on its real thread and compares what it emits, flattened to text
 * lines, with expected lists. Run holds the server, client, session, worker and recorder of one
 * case; turn and numbered_reply build expectations and replies that match each other. Several
 * cases act from inside a signal through on_event, so a stop or pause lands on an exact event and
 * not at a guessed time. Once the thread has ended, the shared session is read for the stored
 * messages, the next index and the completion reason.
 */
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <mutex>

// Runs real worker threads against the fake model server and asserts the exact signal sequence.

Q_DECLARE_METATYPE(FakeChatReply)

namespace {

// Expected right after the turn that brings the order back to its start, when some model in that
// round gave no reply.
const QString DEFERRED = QStringLiteral("status:Round incomplete — consensus check deferred");

// Records every signal of a worker, in emission order, on the worker's own thread.
class Recorder
{
public:
    // The connected lambdas hold a pointer to this recorder, so it must stay alive for as long as
    // the worker can still emit.
    explicit Recorder(ConversationWorker &worker)
    {
        // The lock is still held while on_event runs. A callback must therefore not call events(),
        // which would lock the same non-recursive mutex again on the same thread. Set on_event
        // before the worker starts, because the assignment itself is not guarded.
        auto add = [this](const QString &entry) {
            std::lock_guard guard(_mutex);
            _events.append(entry);
            if (on_event) on_event(entry);
        };
        // The worker object belongs to the thread that created it, so an automatic connection
        // would queue these calls to the test thread. That thread blocks in run_to_end and would
        // not deliver them in time. A direct connection also keeps the worker inside its signal
        // until on_event returns.
        QObject::connect(
            &worker, &ConversationWorker::token, &worker,
            [add](const QString &m, const QString &p) { add(QStringLiteral("token:%1:%2").arg(m, p)); },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::turn_started, &worker,
            [add](const QString &m) { add(QStringLiteral("turn_started:%1").arg(m)); }, Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::turn_finished, &worker,
            [add](const QString &m, const QString &r) {
                add(QStringLiteral("turn_finished:%1:%2").arg(m, r));
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::status, &worker,
            [add](const QString &s) { add(QStringLiteral("status:%1").arg(s)); }, Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::error, &worker,
            [add](const QString &e) { add(QStringLiteral("error:%1").arg(e)); }, Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::completed, &worker, [add] { add(QStringLiteral("completed")); },
            Qt::DirectConnection);
    }

    // Returns a copy taken under the lock, so a test can look at the events while the worker is
    // still adding to them.
    QStringList events() const
    {
        std::lock_guard guard(_mutex);
        return _events;
    }

    // Runs on the worker thread right after an event is recorded.
    std::function<void(const QString &)> on_event;

private:
    // Mutable so that the const events() can lock it.
    mutable std::mutex _mutex;
    QStringList _events;
};

Session session_with(const QStringList &models, qint64 next_index = 0, qint64 max_turns = 20,
                     bool end_on_consensus = false)
{
    Session session;
    session.topic = QStringLiteral("What is six times seven?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = models;
    session.next_model_index = next_index;
    session.max_turns = max_turns;
    session.end_on_consensus = end_on_consensus;
    return session;
}

// The events of one whole turn that streams the given pieces and stores their trimmed join.
QStringList turn(const QString &model, const QStringList &pieces)
{
    QStringList events{QStringLiteral("turn_started:") + model,
                       QStringLiteral("status:Generating with ") + model};
    for (const QString &piece : pieces)
        events << QStringLiteral("token:%1:%2").arg(model, piece);
    // A reply of " \n\t " trims to nothing, so its turn shows its tokens but no turn_finished. "
    // real answer  " finishes as "real answer".
    const QString reply = pieces.join(QString()).trimmed();
    if (!reply.isEmpty()) events << QStringLiteral("turn_finished:%1:%2").arg(model, reply);
    return events;
}

// Replies "<model> says N" with N the request number, so every stored reply names its turn.
FakeChatReply numbered_reply(const FakeChatRequest &request)
{
    // The name and the rest are separate pieces, so a turn emits two tokens, such as "a" and "
    // says 0". The number starts at 0 and runs across all models of the server, not per model.
    return FakeChatReply::stream({request.model, QStringLiteral(" says %1").arg(request.sequence)});
}

// The order of the members matters, as they are built in this order: the client needs the server's
// address, the worker needs the client and the session, and the recorder needs the worker.
struct Run
{
    FakeOllama server;
    std::shared_ptr<OllamaClient> client;
    SessionPtr session;
    std::unique_ptr<ConversationWorker> worker;
    std::unique_ptr<Recorder> recorder;

    // The recorder is connected here, before the thread can start, so not even the first event is
    // missed.
    explicit Run(const Session &start)
        : client(std::make_shared<OllamaClient>(server.base_url())), session(make_shared_session(start)),
          worker(std::make_unique<ConversationWorker>(client, session)),
          recorder(std::make_unique<Recorder>(*worker))
    {
    }

    QStringList run_to_end()
    {
        worker->start();
        // QVERIFY returns without a value and so does not fit a function that returns a list.
        // Aborting also avoids tearing down the case around a thread that still runs.
        if (!worker->wait(QDeadlineTimer(20000))) qFatal("the worker did not finish");
        return recorder->events();
    }
};

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private slots:
    void turn_order_data();
    void turn_order();
    void blank_reply_uses_up_the_turn_but_not_the_limit();
    void stop_while_streaming_stores_the_partial_reply();
    void stop_while_paused_ends_without_stopped();
    void pause_takes_effect_between_turns();
    void failure_after_some_turns_data();
    void failure_after_some_turns();
    void consensus_ends_the_run_with_a_report();
    void destroying_a_running_worker_stops_it();
    void token_flow_waits_for_acknowledgements();
    void participant_settings_go_with_their_turns();
};

void TestWorker::turn_order_data()
{
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<qint64>("next_index");
    QTest::addColumn<qint64>("max_turns");
    QTest::addColumn<int>("earlier_replies");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("next_after");

    const QStringList abc{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // Builds the events that numbered_reply causes for one turn, with n as the request number over
    // the whole run.
    auto t = [](const char *model, int n) {
        return turn(QString::fromLatin1(model),
                    {QString::fromLatin1(model), QStringLiteral(" says %1").arg(n)});
    };
    const QString limit = QStringLiteral("status:Maximum turns reached");
    const QString done = QStringLiteral("completed");

    // With one model the index returns to 0 after each turn, so each turn is a full round and no
    // deferral shows up.
    QTest::newRow("one model completes a round every turn")
        << QStringList{QStringLiteral("solo")} << qint64(0) << qint64(2) << 0
        << (t("solo", 0) + t("solo", 1) + QStringList{limit, done}) << qint64(0);
    // Starting at 2, c alone brings the order to its end, so that round lacks a and b and is
    // deferred. Then a and b speak and the limit of 3 ends the run at index 2, before the second
    // round is over.
    QTest::newRow("start mid-order: the first round is incomplete")
        << abc << qint64(2) << qint64(3) << 0
        << (t("c", 0) + QStringList{DEFERRED} + t("a", 1) + t("b", 2) + QStringList{limit, done})
        << qint64(2);
    // b speaks and the index becomes 2. The order has not come round yet, so no deferral is
    // expected here.
    QTest::newRow("a large stored index wraps (7 mod 3)")
        << abc << qint64(7) << qint64(1) << 0 << (t("b", 0) + QStringList{limit, done}) << qint64(2);
    // -1 wraps to 1, so b speaks and the index returns to 0. That ends a round without a, and the
    // deferral comes before the limit message.
    QTest::newRow("a negative stored index wraps (-1 with two)")
        << QStringList{QStringLiteral("a"), QStringLiteral("b")} << qint64(-1) << qint64(1) << 0
        << (t("b", 0) + QStringList{DEFERRED, limit, done}) << qint64(0);
    // Two stored replies plus one new one make three. The index moves just for the turn taken in
    // this run, from 0 to 1.
    QTest::newRow("earlier replies count toward the limit")
        << abc << qint64(0) << qint64(3) << 2 << (t("a", 0) + QStringList{limit, done}) << qint64(1);
    // Two of two are already used, so there is no turn_started and the index stays at 0.
    QTest::newRow("a full limit ends before any request")
        << abc << qint64(0) << qint64(2) << 2 << QStringList{limit, done} << qint64(0);
    QTest::newRow("no models selected")
        << QStringList{} << qint64(0) << qint64(20) << 0
        << QStringList{QStringLiteral("error:No models selected."), done} << qint64(0);
}

void TestWorker::turn_order()
{
    QFETCH(QStringList, models);
    QFETCH(qint64, next_index);
    QFETCH(qint64, max_turns);
    QFETCH(int, earlier_replies);
    QFETCH(QStringList, expected);
    QFETCH(qint64, next_after);

    Session start = session_with(models, next_index, max_turns);
    // The earlier replies come from x, which is not among the selected models; they count toward
    // the limit all the same.
    for (int i = 0; i < earlier_replies; ++i)
        start.messages.append(
            Message(QStringLiteral("assistant"), QStringLiteral("earlier"), QStringLiteral("x")));
    // Left over from an earlier run. It has to be gone afterwards in each row, even where the run
    // ends before its first turn.
    start.completion_reason = QStringLiteral("consensus");
    Run run(start);
    run.server.set_chat_handler(numbered_reply);

    QCOMPARE(run.run_to_end(), expected);
    const Session after = run.session->snapshot();
    QCOMPARE(after.next_model_index, next_after);
    QCOMPARE(after.completion_reason, QString());
    const qint64 replies = expected.filter(QStringLiteral("turn_finished:")).size();
    // The 1 is the user's question; a message is added for each turn_finished and for nothing
    // else.
    QCOMPARE(after.messages.size(), 1 + earlier_replies + replies);
    // Rows without a new reply end on the question or an earlier reply, so these checks do not
    // apply to them.
    if (replies) {
        const Message &last = after.messages.constLast();
        QCOMPARE(last.role, QStringLiteral("assistant"));
        QVERIFY(last.model.has_value());
        QVERIFY(last.content.startsWith(*last.model + QStringLiteral(" says ")));
    }
}

void TestWorker::blank_reply_uses_up_the_turn_but_not_the_limit()
{
    // The limit is a single reply, yet three turns are taken: a sends only white space, b sends
    // nothing, and a then gives the reply that counts.
    Run run(session_with({QStringLiteral("a"), QStringLiteral("b")}, 0, 1));
    run.server.queue_chat_replies({FakeChatReply::stream({QStringLiteral(" \n\t ")}),
                                   FakeChatReply::stream({}),
                                   FakeChatReply::stream({QStringLiteral("  real answer  ")})});

    // Neither a nor b gave a reply in the first round, so it is deferred after b's turn and the
    // order goes back to a.
    const QStringList expected =
        turn(QStringLiteral("a"), {QStringLiteral(" \n\t ")}) + turn(QStringLiteral("b"), {}) +
        QStringList{DEFERRED} + turn(QStringLiteral("a"), {QStringLiteral("  real answer  ")}) +
        QStringList{QStringLiteral("status:Maximum turns reached"), QStringLiteral("completed")};
    QCOMPARE(run.run_to_end(), expected);
    const Session after = run.session->snapshot();
    QCOMPARE(after.messages.constLast().content, QStringLiteral("real answer"));
    // Blank turns move the index like others: 0 to 1, back to 0, and to 1 after the real answer.
    QCOMPARE(after.next_model_index, qint64(1));
}

void TestWorker::stop_while_streaming_stores_the_partial_reply()
{
    Run run(session_with({QStringLiteral("a"), QStringLiteral("b")}));
    QStringList pieces;
    // Many delayed pieces keep the stream far from its end when the stop arrives at the second
    // one.
    for (int i = 0; i < 200; ++i)
        pieces << QStringLiteral("w%1 ").arg(i);
    run.server.queue_chat_replies({FakeChatReply::stream(pieces).with_delay(20)});
    ConversationWorker *worker = run.worker.get();
    // The stop is requested on the worker thread while it is still emitting w1, so the number of
    // pieces that got out is exact.
    run.recorder->on_event = [worker](const QString &event) {
        if (event == QLatin1String("token:a:w1 ")) worker->request_stop();
    };

    const QStringList events = run.run_to_end();
    // A stopped turn still finishes: turn() expects turn_finished with the trimmed "w0 w1" before
    // the Stopped status.
    const QStringList expected = turn(QStringLiteral("a"), {QStringLiteral("w0 "), QStringLiteral("w1 ")}) +
                                 QStringList{QStringLiteral("status:Stopped"), QStringLiteral("completed")};
    QCOMPARE(events, expected);
    QCOMPARE(run.session->snapshot().messages.constLast().content, QStringLiteral("w0 w1"));
    // The stream was abandoned, not read to its end.
    QVERIFY(run.server.wait_for_cut_off(1));
}

void TestWorker::stop_while_paused_ends_without_stopped()
{
    Run run(session_with({QStringLiteral("a")}));
    // Requested before the thread starts, so the pause is in force before the first turn.
    run.worker->request_pause();
    int paused = 0;
    ConversationWorker *worker = run.worker.get();
    // The Paused status repeats for as long as the pause lasts, which gives the callback something
    // to count. The counter is touched just on the worker thread until run_to_end has waited for
    // it.
    run.recorder->on_event = [worker, &paused](const QString &event) {
        if (event == QLatin1String("status:Paused") && ++paused == 3) worker->request_stop();
    };
    const QStringList events = run.run_to_end();
    // Stopping out of a pause goes straight to completed, without the Stopped status that a stop
    // in mid-stream gives.
    QCOMPARE(events, (QStringList{QStringLiteral("status:Paused"), QStringLiteral("status:Paused"),
                                  QStringLiteral("status:Paused"), QStringLiteral("completed")}));
    QCOMPARE(run.server.chat_count(), 0);
}

void TestWorker::pause_takes_effect_between_turns()
{
    Run run(session_with({QStringLiteral("a"), QStringLiteral("b")}, 0, 3));
    run.server.set_chat_handler(numbered_reply);
    ConversationWorker *worker = run.worker.get();
    int paused = 0;
    bool requested = false;
    // The token "a" appears again in a's second turn, so the flag keeps the pause to one. A second
    // pause would count on from 4, never meet 3 again, and so never be resumed.
    run.recorder->on_event = [worker, &paused, &requested](const QString &event) {
        if (event == QLatin1String("token:a:a") && !requested) {
            requested = true;
            worker->request_pause(); // mid-stream: the reply still completes
        }
        if (event == QLatin1String("status:Paused") && ++paused == 3) worker->request_resume();
    };
    const QStringList events = run.run_to_end();
    auto t = [](const char *model, int n) {
        return turn(QString::fromLatin1(model),
                    {QString::fromLatin1(model), QStringLiteral(" says %1").arg(n)});
    };
    const QString p = QStringLiteral("status:Paused");
    // The pause asked for during a's first token shows only after that turn has finished, and b
    // then takes request 1 as if nothing had happened.
    const QStringList expected =
        t("a", 0) + QStringList{p, p, p} + t("b", 1) + t("a", 2) +
        QStringList{QStringLiteral("status:Maximum turns reached"), QStringLiteral("completed")};
    QCOMPARE(events, expected);
}

void TestWorker::failure_after_some_turns_data()
{
    QTest::addColumn<FakeChatReply>("failing");
    QTest::addColumn<QString>("message");

    // The server answers with an error before any piece, so b has no token. The prefix ends before
    // the part that names the server, which keeps that part out of the comparison.
    QTest::newRow("error status before streaming")
        << FakeChatReply::failure(500, QStringLiteral("llama runner process has terminated"))
        << QStringLiteral("error:Ollama at ");
    // Here b has already streamed "half" when the error arrives; that piece must not end up as a
    // stored reply.
    QTest::newRow("error line after streaming began")
        << FakeChatReply::error_after({QStringLiteral("half")}, QStringLiteral("out of memory"))
        << QStringLiteral("error:Ollama reported an error: out of memory");
}

void TestWorker::failure_after_some_turns()
{
    QFETCH(FakeChatReply, failing);
    QFETCH(QString, message);

    Run run(session_with({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    run.server.queue_chat_replies({FakeChatReply::stream({QStringLiteral("first")}), failing});
    const QStringList events = run.run_to_end();

    // A turn with one piece makes four events: turn_started, the status, the token and
    // turn_finished. Event 4 is therefore the first one of b's turn.
    QCOMPARE(events.mid(0, 4), turn(QStringLiteral("a"), {QStringLiteral("first")}));
    QCOMPARE(events.at(4), QStringLiteral("turn_started:b"));
    // The error comes second to last and completed still follows it, so a listener gets its end
    // signal after a failure too.
    QVERIFY2(events.at(events.size() - 2).startsWith(message), qPrintable(events.join(QLatin1Char('\n'))));
    QCOMPARE(events.constLast(), QStringLiteral("completed"));
    QVERIFY(events.filter(QStringLiteral("turn_finished:b")).isEmpty());
    const Session after = run.session->snapshot();
    // The question and a's reply are all that is stored.
    QCOMPARE(after.messages.size(), 2);
    // b's failed turn is used up: the index went on from 1 to 2, so c would speak next.
    QCOMPARE(after.next_model_index, qint64(2));
    QCOMPARE(after.completion_reason, QString());
}

void TestWorker::consensus_ends_the_run_with_a_report()
{
    // Agreement and a shared number from the second complete round on; the limit is still far.
    Session start = session_with({QStringLiteral("a"), QStringLiteral("b")}, 0, 20, true);
    Run run(start);
    // Requests 0 and 1 form the first round and differ from the later ones; requests 2 and 3 both
    // agree and name 42.
    run.server.set_chat_handler([](const FakeChatRequest &request) {
        return FakeChatReply::stream({request.sequence < 2 ? QStringLiteral("Maybe 41 or so.")
                                                           : QStringLiteral("I agree, the answer is 42.")});
    });
    const QStringList events = run.run_to_end();

    // Two rounds of two turns. Neither the consensus check nor the report sends a chat request
    // here.
    QCOMPARE(run.server.chat_count(), 4);
    QCOMPARE(events.mid(events.size() - 2),
             (QStringList{QStringLiteral("status:Conversation concluded by consensus"),
                          QStringLiteral("completed")}));
    const Session after = run.session->snapshot();
    QCOMPARE(after.completion_reason, QStringLiteral("consensus"));
    // The report is stored as the last message, after the four replies, with a role of its own.
    const Message &report = after.messages.constLast();
    QCOMPARE(report.role, QStringLiteral("report"));
    QCOMPARE(report.model, std::optional<QString>(QStringLiteral("Tavrin")));
    QVERIFY(report.content.startsWith(QStringLiteral("General Consensus Report\n\nStatus: Consensus reached\n"
                                                     "Participants: a, b\n")));
    // The count covers the replies of both rounds, not just the two that agreed.
    QVERIFY(report.content.contains(QStringLiteral("\nSubstantive responses: 4\n")));
}

void TestWorker::destroying_a_running_worker_stops_it()
{
    Run run(session_with({QStringLiteral("a")}));
    // The delay is far longer than the five seconds allowed below, so a stop that waited for the
    // next line would fail the check.
    run.server.set_default_chat_reply(FakeChatReply::stream({QStringLiteral("slow")}).with_delay(60000));
    run.worker->start();
    // Wait until the request has reached the server; otherwise the stop could come before the
    // worker has anything to be stuck on.
    QVERIFY(run.server.wait_for_chat_count(1));
    QElapsedTimer timer;
    timer.start();
    run.worker.reset(); // requests the stop and waits for the thread
    QVERIFY2(timer.elapsed() < 5000, "the stop must not wait for the stream's next line");
    // The recorder is a separate object and still holds its events after the worker is gone.
    QCOMPARE(run.recorder->events().constLast(), QStringLiteral("completed"));
}

void TestWorker::token_flow_waits_for_acknowledgements()
{
    Run run(session_with({QStringLiteral("a")}));
    run.server.queue_chat_replies({FakeChatReply::stream(
        {QStringLiteral("w0 "), QStringLiteral("w1 "), QStringLiteral("w2 "), QStringLiteral("w3 ")})});
    // Set before the start, so the first piece already counts against the limit.
    run.worker->limit_pending_tokens(2);
    run.worker->start();
    // Nobody acknowledges: two pieces go out, the third waits.
    QTRY_COMPARE(run.recorder->events().filter(QStringLiteral("token:")).size(), 2);
    // The first check passes as soon as two pieces are out. The pause and the second check show
    // that the count then stays there.
    QTest::qWait(200);
    QCOMPARE(run.recorder->events().filter(QStringLiteral("token:")).size(), 2);
    // One acknowledgement makes room for one piece: three are sent, one is consumed, and two are
    // pending again.
    run.worker->token_consumed();
    QTRY_COMPARE(run.recorder->events().filter(QStringLiteral("token:")).size(), 3);
    // A stop releases the wait; the piece that was waiting still goes out, then the run ends.
    run.worker->request_stop();
    QVERIFY(run.worker->wait(QDeadlineTimer(10000)));
    const QStringList events = run.recorder->events();
    QCOMPARE(events.constLast(), QStringLiteral("completed"));
    QCOMPARE(events.at(events.size() - 2), QStringLiteral("status:Stopped"));
    const QString stored = run.session->snapshot().messages.constLast().content;
    // Stored replies are trimmed, so the blank at the end of the last piece is put back before
    // comparing. The stored text must be exactly the pieces that were sent out, joined in order.
    QCOMPARE(stored + QLatin1Char(' '), events.filter(QStringLiteral("token:"))
                                            .replaceInStrings(QStringLiteral("token:a:"), QString())
                                            .join(QString()));
}

// Each turn's request carries its own participant's settings: the role in the system message,
// temperature in the options, thinking in "think"; a participant without settings sends the plain
// body.
void TestWorker::participant_settings_go_with_their_turns()
{
    Session start = session_with({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 0, 3);
    // a has a role and a temperature but leaves thinking unset, b only turns thinking off, and c
    // has no entry at all.
    start.participants = {{QStringLiteral("a"), {QStringLiteral("Skeptic"), 0.2, {}}},
                          {QStringLiteral("b"), {QString(), {}, false}}};
    Run run(start);
    run.server.set_chat_handler(numbered_reply);
    run.run_to_end();

    const QList<FakeChatRequest> requests = run.server.chat_requests();
    QCOMPARE(requests.size(), 3);
    // Cuts off the body before "stream", where the model and messages would differ, and keeps just
    // the fields that depend on the settings.
    const auto tail = [](const FakeChatRequest &request) {
        return request.body.mid(request.body.indexOf(R"("stream": true)"));
    };
    // The first closing brace ends the options, the second the whole body.
    QCOMPARE(tail(requests[0]), QByteArray(R"("stream": true, "options": {"temperature": 0.2}})"));
    // Without a temperature there is no "options" object at all, not an empty one.
    QCOMPARE(tail(requests[1]), QByteArray(R"("stream": true, "think": false})"));
    QCOMPARE(tail(requests[2]), QByteArray(R"("stream": true})"));
    QVERIFY(requests[0].messages[0].content.contains(QStringLiteral(
        "Your model identity: a\nYour role: Skeptic\nParticipating models: a (Skeptic), b, c\n")));
    // c has no role line of its own, but a's role still appears in the shared list of
    // participants.
    QVERIFY(requests[2].messages[0].content.contains(
        QStringLiteral("Your model identity: c\nParticipating models: a (Skeptic), b, c\n")));
}

QTEST_GUILESS_MAIN(TestWorker)
#include "test_worker.moc"
