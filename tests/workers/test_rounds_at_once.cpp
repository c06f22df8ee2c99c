#include "core/session/conversation.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <mutex>

// Rounds in which every participant answers at once: one request per server at a time, answers
// from the transcript before the round, stored in speaking order; Stop and continuing.

namespace {

const QStringList MODELS{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

// A reply of `pieces` pieces `ms` apart that names its model and request.
FakeChatReply slow(const FakeChatRequest &request, int pieces, int ms)
{
    FakeChatReply reply;
    for (int i = 0; i < pieces; ++i)
        reply.lines.append(FakeLine::piece(QStringLiteral("%1 ").arg(i)).after(ms));
    reply.lines.append(
        FakeLine::piece(QStringLiteral("answer %1 of %2").arg(request.sequence).arg(request.model)));
    reply.lines.append(FakeLine::done().after(0));
    return reply;
}

Session session_of(const QString &rounds, int turns)
{
    Session session;
    session.topic = QStringLiteral("How many moons has Mars?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = MODELS;
    session.max_turns = turns;
    session.end_on_consensus = false;
    session.rounds = rounds;
    return session;
}

struct Servers
{
    // One server per model, or all models on one.
    explicit Servers(bool spread, int ms_a = 30, int ms_b = 30, int ms_c = 30)
    {
        const QHash<QString, int> pace{{"a", ms_a}, {"b", ms_b}, {"c", ms_c}};
        const auto handler = [pace](const FakeChatRequest &request) {
            return slow(request, 8, pace.value(request.model));
        };
        for (int i = 0; i < (spread ? 3 : 1); ++i) {
            auto server = std::make_unique<FakeOllama>();
            server->set_models(spread ? QStringList{MODELS[i]} : MODELS);
            server->set_runtime({});
            server->set_chat_handler(handler);
            servers.push_back(std::move(server));
        }
    }

    std::shared_ptr<const ServerPool> pool() const
    {
        QList<std::shared_ptr<const OllamaClient>> clients;
        for (const auto &server : servers)
            clients.append(std::make_shared<const OllamaClient>(server->base_url(), 10));
        return std::make_shared<const ServerPool>(clients);
    }

    // Every chat request with its times, across servers.
    QList<QPair<FakeChatRequest, FakeChatTimes>> chats() const
    {
        QList<QPair<FakeChatRequest, FakeChatTimes>> all;
        for (const auto &server : servers) {
            const QList<FakeChatRequest> requests = server->chat_requests();
            const QList<FakeChatTimes> times = server->chat_times();
            for (qsizetype i = 0; i < requests.size(); ++i)
                all.append({requests[i], times.value(i)});
        }
        return all;
    }

    std::vector<std::unique_ptr<FakeOllama>> servers;
};

struct Run
{
    Run(const Servers &servers, const SessionPtr &session) : worker(servers.pool(), session)
    {
        QObject::connect(
            &worker, &ConversationWorker::status, &worker,
            [this](const QString &text) {
                std::lock_guard guard(mutex);
                statuses.append(text);
                if (on_status) on_status(text);
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::turn_finished, &worker,
            [this](const QString &model, const QString &) {
                std::lock_guard guard(mutex);
                finished.append(model);
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &ConversationWorker::error, &worker,
            [this](const QString &text) {
                std::lock_guard guard(mutex);
                errors.append(text);
            },
            Qt::DirectConnection);
    }
    void run()
    {
        worker.start();
        if (!worker.wait(QDeadlineTimer(30000))) qFatal("the run did not end");
    }

    ConversationWorker worker;
    std::mutex mutex;
    QStringList statuses, finished, errors;
    std::function<void(const QString &)> on_status;
};

QStringList stored_models(const SessionPtr &session)
{
    QStringList models;
    for (const Message &message : session->lock()->messages)
        if (message.role == QLatin1String("assistant")) models.append(*message.model);
    return models;
}

} // namespace

class TestRoundsAtOnce : public QObject
{
    Q_OBJECT

private slots:
    void rounds_at_once_data();
    void rounds_at_once();
    void stop_keeps_whole_answers_and_continuing_finishes_the_round();
};

void TestRoundsAtOnce::rounds_at_once_data()
{
    QTest::addColumn<QString>("rounds");
    QTest::addColumn<bool>("spread"); // a server per model
    QTest::addColumn<int>("at_once"); // rounds whose answers read none of the round
    QTest::newRow("simultaneous, three servers") << ROUNDS_SIMULTANEOUS << true << 2;
    QTest::newRow("simultaneous, one server") << ROUNDS_SIMULTANEOUS << false << 2;
    QTest::newRow("independent first round") << ROUNDS_INDEPENDENT_FIRST << true << 1;
}

void TestRoundsAtOnce::rounds_at_once()
{
    QFETCH(QString, rounds);
    QFETCH(bool, spread);
    QFETCH(int, at_once);
    // The first speaker is the slowest: its answer still comes first.
    Servers servers(spread, 60, 10, 20);
    const SessionPtr session = make_shared_session(session_of(rounds, 6));
    Run run(servers, session);
    run.run();
    QCOMPARE(run.errors, QStringList());
    QCOMPARE(stored_models(session), (QStringList{"a", "b", "c", "a", "b", "c"}));
    QCOMPARE(run.finished, (QStringList{"a", "b", "c", "a", "b", "c"}));
    QVERIFY(run.statuses.contains(QStringLiteral("Round 1: 3 of 3 answers in…")));

    const Session after = session->snapshot();
    auto chats = servers.chats();
    std::sort(chats.begin(), chats.end(),
              [](const auto &x, const auto &y) { return x.second.arrived < y.second.arrived; });
    QCOMPARE(chats.size(), 6);
    for (int round = 0; round < 2; ++round) {
        // Each answer of a round at once read every earlier round and nothing of its own.
        Session before = after;
        before.messages = after.messages.mid(0, 1 + 3 * round);
        for (int i = 3 * round; i < 3 * round + 3; ++i) {
            const FakeChatRequest &request = chats[i].first;
            if (round < at_once) QCOMPARE(request.messages, build_messages(before, request.model));
        }
    }
    // Requests on different servers overlap; one server answers one at a time.
    const auto overlap = [](const FakeChatTimes &x, const FakeChatTimes &y) {
        return x.began < y.ended && y.began < x.ended;
    };
    bool overlapped = false;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            overlapped = overlapped || overlap(chats[i].second, chats[j].second);
    QCOMPARE(overlapped, spread);
    if (!spread)
        for (int i = 1; i < chats.size(); ++i)
            QVERIFY(chats[i].second.began >= chats[i - 1].second.ended);
    // Turn by turn after the first round: the second round's speakers read the ones before them.
    if (at_once == 1) QVERIFY(chats[4].first.messages.value(1).content.contains(after.messages[4].content));
}

void TestRoundsAtOnce::stop_keeps_whole_answers_and_continuing_finishes_the_round()
{
    // b is slow: Stop comes once a and c have answered.
    Servers servers(true, 10, 400, 10);
    const SessionPtr session = make_shared_session(session_of(ROUNDS_SIMULTANEOUS, 6));
    {
        Run run(servers, session);
        run.on_status = [&run](const QString &text) {
            if (text == QStringLiteral("Round 1: 2 of 3 answers in…")) run.worker.request_stop();
        };
        QElapsedTimer clock;
        clock.start();
        run.run();
        QVERIFY2(clock.elapsed() < 2500, "Stop ends every request of the round at once");
        QVERIFY(run.statuses.contains(QStringLiteral("Stopped")));
    }
    // The whole answers are kept in speaking order; b's partial answer never.
    QCOMPARE(stored_models(session), (QStringList{"a", "c"}));
    QCOMPARE(session->lock()->next_model_index, 1);
    const Session stopped = session->snapshot();

    // Continuing: b and c answer the round from the transcript before it, then the next round.
    const int before = int(servers.servers[1]->chat_count());
    Run again(servers, session);
    again.run();
    QCOMPARE(again.errors, QStringList());
    QCOMPARE(stored_models(session), (QStringList{"a", "c", "b", "a", "b", "c"}));
    Session base = stopped;
    base.messages = stopped.messages.mid(0, 1);
    QCOMPARE(servers.servers[1]->chat_requests().value(before).messages, build_messages(base, "b"));
}

QTEST_GUILESS_MAIN(TestRoundsAtOnce)
#include "test_rounds_at_once.moc"
