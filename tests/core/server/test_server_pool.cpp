/*
 * Checks how a conversation spreads its models over several Ollama servers and keeps each model
 * loaded between its turns. The table-driven slots feed numbers, texts or hand-built surveys to
 * the planner, the placement and the name and time parsing, with no network. The next group sends
 * single requests from a real client to fake servers and checks loading, expiry, the prompt cache
 * and the survey. The last group runs a whole ConversationWorker through run_over, which waits for
 * the end and gathers moves, errors and figures; the tests compare these with what the fakes
 * recorded. Each test builds its own fakes, so request counts and sequence numbers start afresh.
 */
#include "core/server/keep_alive_planner.h"
#include "core/server/server_pool.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QtTest>
#include <mutex>

// Several servers and warm participants: the pure decisions as tables, the wire facts through the
// client against the fake server, and whole runs spread over several fake servers.

namespace {

// Builds a survey by hand, without asking a server. A silent server can still be given models, so
// a test can show that they are ignored.
ServerSurvey survey_of(const QString &url, const QStringList &models, const QStringList &loaded = {},
                       bool answers = true)
{
    ServerSurvey survey;
    survey.url = url;
    survey.answers = answers;
    survey.models = models;
    // Only the names matter to the tests that use this helper; the other fields are filler, and
    // the expiry is an invalid QDateTime.
    for (const QString &name : loaded)
        survey.loaded.append(LoadedModel{name, 1, 1, 4096, QDateTime()});
    return survey;
}

Session session_of(const QStringList &models, int turns)
{
    Session session;
    session.topic = QStringLiteral("Is a warm model a fast model?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = models;
    session.max_turns = turns;
    // With no early end on consensus, the run length depends on max_turns alone, so the tests can
    // expect an exact number of replies.
    session.end_on_consensus = false;
    return session;
}

// A reply that names its model, server and request, sent over `ms` milliseconds.
std::function<FakeChatReply(const FakeChatRequest &)> slow_replies(int ms, const QString &server = QString())
{
    // Captures by value, because the fake server calls this long after slow_replies has returned.
    return [ms, server](const FakeChatRequest &request) {
        // The two chunks join into one reply: model "a", sequence 0 and server " on the second"
        // give "a turn 0 on the second".
        FakeChatReply reply = FakeChatReply::stream(
            {request.model, QStringLiteral(" turn %1%2").arg(request.sequence).arg(server)});
        // The whole delay sits on the first line and none on the last, so a reply takes about `ms`
        // however many lines it has.
        reply.lines.first().delay_ms = ms;
        reply.lines.last().delay_ms = 0;
        return reply;
    };
}

std::shared_ptr<const ServerPool> pool_of(const QList<FakeOllama *> &servers)
{
    QList<std::shared_ptr<const OllamaClient>> clients;
    // The clients keep the order of `servers`, and that order decides which server is tried first
    // and which one comes next after a failure. A client holds only the address, so the fakes must
    // outlive the run.
    for (FakeOllama *server : servers)
        clients.append(std::make_shared<const OllamaClient>(server->base_url(), 5));
    return std::make_shared<const ServerPool>(clients);
}

// Runs a conversation over the servers; returns the session, the worker's moves and its error.
struct SpreadRun
{
    // Shared with the worker during the run, so it is read through lock().
    SessionPtr session;
    QStringList moves;
    QStringList errors;
    QList<TurnFigures> figures;
};

SpreadRun run_over(const QList<FakeOllama *> &servers, const Session &start,
                   const std::function<void(const QString &)> &on_turn_started = {})
{
    SpreadRun result;
    result.session = make_shared_session(start);
    // The worker stays owned by this thread although its work runs in another. The slots below
    // therefore ask for direct connections: this thread blocks in wait() and handles no events, so
    // queued calls would not arrive before the function returns.
    ConversationWorker worker(pool_of(servers), result.session);
    // Guards the three lists while slots append from the worker's thread. The return needs no
    // lock, since the worker has finished by then.
    std::mutex mutex;
    QObject::connect(
        &worker, &ConversationWorker::moved, &worker,
        [&](const QString &model, const QString &server, const QString &) {
            std::lock_guard lock(mutex);
            result.moves.append(model + QLatin1Char('>') + server);
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &ConversationWorker::error, &worker,
        [&](const QString &text) {
            std::lock_guard lock(mutex);
            result.errors.append(text);
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &ConversationWorker::turn_figures, &worker,
        [&](const QString &, const TurnFigures &figures) {
            std::lock_guard lock(mutex);
            result.figures.append(figures);
        },
        Qt::DirectConnection);
    // The callback also runs directly in the worker's thread, so it can act at a precise turn, but
    // it holds up the run for as long as it takes.
    if (on_turn_started)
        QObject::connect(&worker, &ConversationWorker::turn_started, &worker, on_turn_started,
                         Qt::DirectConnection);
    worker.start();
    // qFatal aborts the whole test program instead of failing one test, so a result that is still
    // being written is never returned.
    if (!worker.wait(60000)) qFatal("the worker did not finish");
    return result;
}

QStringList replies_of(const Session &session)
{
    // Collects copies, so the list stays valid after the caller's lock on the session is released.
    // The topic is a user message and is left out.
    QStringList replies;
    for (const Message &message : session.messages)
        if (message.role == QLatin1String("assistant")) replies.append(message.content);
    return replies;
}

} // namespace

// Qt Test runs the private slots in the order declared here. It calls a slot named X_data before X
// and then runs X once for each row, so the two names must match and the column names must equal
// those in QFETCH.
class TestServerPool : public QObject
{
    Q_OBJECT

private slots:
    void stay_seconds_data();
    void stay_seconds();
    void needs_extension_data();
    void needs_extension();
    void predicted_gap();
    void load_ahead_data();
    void load_ahead();
    void placement();
    void spread_and_where();
    void server_name_data();
    void server_name();
    void server_time_data();
    void server_time();

    void fake_server_keeps_and_drops_models();
    void fake_server_prompt_cache();
    void fake_server_memory_limit_waits_silently();
    void survey_says_who_answers();

    void each_turn_goes_to_its_models_server();
    void dropped_reply_moves_to_the_next_server();
    void stopped_server_mid_run();
    void no_other_server_ends_with_todays_error();
    void short_keep_alive_is_extended();
    void next_speaker_loads_ahead_on_its_own_server();
};

// For finite gaps the stay is twice the longest, rounded up to whole seconds and held between 300
// and 3600. A longer stay of the server's own replaces it. So 200.2 gives 400.4 and then 401,
// while 2000 gives 4000, cut to 3600.
void TestServerPool::stay_seconds_data()
{
    QTest::addColumn<QList<double>>("gaps");
    QTest::addColumn<double>("server_stay"); // the stay the server gives anyway; 0: unknown
    QTest::addColumn<qint64>("stay");
    QTest::newRow("no gap yet: the least") << QList<double>{} << 0.0 << qint64(300);
    QTest::newRow("short gaps: the least") << QList<double>{4.5, 3} << 0.0 << qint64(300);
    QTest::newRow("twice the longest") << QList<double>{100, 400, 250} << 0.0 << qint64(800);
    QTest::newRow("rounded up") << QList<double>{200.2} << 0.0 << qint64(401);
    QTest::newRow("at most an hour") << QList<double>{2000} << 0.0 << qint64(3600);
    QTest::newRow("never negative") << QList<double>{-50} << 0.0 << qint64(300);
    QTest::newRow("an endless gap is an hour") << QList<double>{qInf()} << 0.0 << qint64(300);
    // The hour limits only the doubled gap. Asking for 3600 here would shorten the 7200 the server
    // gives anyway.
    QTest::newRow("never less than the server's own two hours")
        << QList<double>{2000} << 7200.0 << qint64(7200);
    QTest::newRow("the server's own, rounded up") << QList<double>{} << 600.4 << qint64(601);
    QTest::newRow("a longer wish than the server's") << QList<double>{400} << 300.0 << qint64(800);
}

void TestServerPool::stay_seconds()
{
    QFETCH(QList<double>, gaps);
    QFETCH(double, server_stay);
    QFETCH(qint64, stay);
    QCOMPARE(keep_alive::stay_seconds(gaps, server_stay), stay);
}

// Remaining time has to beat the gap by a margin, not just exceed it: 300 s covers a gap of 4.5 s
// but not one of 240 s, and 5 s is too little for 4 s.
void TestServerPool::needs_extension_data()
{
    QTest::addColumn<double>("remaining");
    QTest::addColumn<double>("gap");
    QTest::addColumn<bool>("extend");
    QTest::newRow("3 s default, 4.5 s gap") << 3.0 << 4.5 << true;
    QTest::newRow("5 min default, short turns") << 300.0 << 4.5 << false;
    QTest::newRow("5 min default, 4 min gaps") << 300.0 << 240.0 << true;
    QTest::newRow("too close to call: extend") << 5.0 << 4.0 << true;
    QTest::newRow("forever") << 1e9 << 3000.0 << false;
}

void TestServerPool::needs_extension()
{
    QFETCH(double, remaining);
    QFETCH(double, gap);
    QFETCH(bool, extend);
    QCOMPARE(keep_alive::needs_extension(remaining, gap), extend);
}

void TestServerPool::predicted_gap()
{
    // Its own gaps once it has some; before, the other speakers at the longest turn.
    QCOMPARE(keep_alive::predicted_gap({3, 7, 5}, 100, 3), 7.0);
    // No gaps of its own yet: the longest turn, 1.5 s, times 3 other speakers is 4.5 s. With no
    // other speaker the gap is 0.
    QCOMPARE(keep_alive::predicted_gap({}, 1.5, 3), 4.5);
    QCOMPARE(keep_alive::predicted_gap({}, 1.5, 0), 0.0);
}

// `speaker` and `next` are server indexes, with -1 for no server. Loading ahead needs a next
// server that exists, differs from the speaking one and is not busy.
void TestServerPool::load_ahead_data()
{
    QTest::addColumn<int>("speaker");
    QTest::addColumn<int>("next");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("load");
    QTest::newRow("another idle server") << 0 << 1 << false << true;
    QTest::newRow("the speaking server") << 1 << 1 << false << false;
    QTest::newRow("another server still loading") << 0 << 2 << true << false;
    QTest::newRow("no server") << 0 << -1 << false << false;
}

void TestServerPool::load_ahead()
{
    QFETCH(int, speaker);
    QFETCH(int, next);
    QFETCH(bool, busy);
    QFETCH(bool, load);
    QCOMPARE(keep_alive::should_load_ahead(speaker, next, busy), load);
}

void TestServerPool::placement()
{
    // The list position is the server's index: a is 0, b is 1, c is 2 and d is 3. Only b has a
    // model loaded, and d is silent.
    ModelPlacement placement({survey_of("http://a:1", {"m", "n", "o"}),
                              survey_of("http://b:1", {"m", "n"}, {"n"}), survey_of("http://c:1", {"m", "o"}),
                              survey_of("http://d:1", {"x"}, {}, false)});
    // Loaded somewhere wins; otherwise the first server that has it.
    QCOMPARE(placement.place("n"), 1);
    QCOMPARE(placement.place("m"), 0);
    // server_of only looks up an earlier choice. "o" has not been placed yet, so the answer is -1
    // although two servers have it.
    QCOMPARE(placement.server_of("o"), -1);
    // Nobody has it: the first server, whose answer the run reports.
    QCOMPARE(placement.place("unknown"), 0);
    // Sticky for the run, until its server fails: then the next with it, wrapping round.
    QCOMPARE(placement.place("m"), 0);
    // The second argument is the server that failed. "m" is on 0, 1 and 2, so it goes from 0 to 1
    // and, when 1 fails too, to 2.
    QCOMPARE(placement.move("m", 0), 1);
    QCOMPARE(placement.place("m"), 1);
    QCOMPARE(placement.move("m", 1), 2);
    // The failed servers take nobody else; a server that does not answer never had anyone.
    QCOMPARE(placement.place("o"), 2);
    // Server 0 also has "o", but it failed while serving "m" and stays ruled out, so nothing is
    // left after 2.
    QCOMPARE(placement.move("o", 2), -1);
    // With no surveys at all, place still answers index 0, while move reports that there is
    // nowhere to go.
    QCOMPARE(ModelPlacement().place("m"), 0);
    QCOMPARE(ModelPlacement().move("m", 0), -1);
}

void TestServerPool::spread_and_where()
{
    const ModelSpread spread = spread_models({survey_of("http://gpu-box:11434", {"b", "llama3.2:latest"}),
                                              survey_of("http://127.0.0.1:11435", {"B", "b", "a"}),
                                              survey_of("http://down:11434", {"z"}, {}, false)});
    // Every model once, sorted without regard to case (stable), none from a silent server.
    QCOMPARE(spread.names, QStringList({"a", "b", "B", "llama3.2:latest"}));
    // Servers are listed in survey order. "B" is a different model from "b", so it adds no server
    // here.
    QCOMPARE(spread.servers.value("b"), QStringList({"gpu-box", "127.0.0.1:11435"}));
    // A single server is named; several are only counted.
    QCOMPARE(where_text("llama3.2:latest", spread.servers.value("llama3.2:latest")),
             QStringLiteral("llama3.2:latest on gpu-box"));
    QCOMPARE(where_text("b", spread.servers.value("b")), QStringLiteral("b on 2 servers"));
}

// Only port 11434 is dropped from the name. Port 443 stays even with https, and an IPv6 address
// keeps its brackets.
void TestServerPool::server_name_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("usual port") << "http://gpu-box:11434"
                                << "gpu-box";
    QTest::newRow("other port") << "http://127.0.0.1:11435"
                                << "127.0.0.1:11435";
    QTest::newRow("https") << "https://models.example:443"
                           << "models.example:443";
    QTest::newRow("IPv6") << "http://[::1]:11434"
                          << "[::1]";
}

void TestServerPool::server_name()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    QCOMPARE(ServerPool::server_name(address), name);
}

// Times are converted to UTC and cut to milliseconds, not rounded: 14:38 at -07:00 is 21:38 UTC,
// and .83753 becomes .837 rather than .838.
void TestServerPool::server_time_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc");
    QTest::newRow("nanoseconds and an offset") << "2024-06-04T14:38:31.83753-07:00"
                                               << "2024-06-04T21:38:31.837Z";
    QTest::newRow("Z, no fraction") << "2024-06-04T14:38:31Z"
                                    << "2024-06-04T14:38:31.000Z";
    QTest::newRow("forever") << "2318-09-21T11:54:35.123456789+01:00"
                             << "2318-09-21T10:54:35.123Z";
    QTest::newRow("not a time") << "soon"
                                << "";
}

void TestServerPool::server_time()
{
    QFETCH(QString, text);
    QFETCH(QString, utc);
    const QDateTime time = OllamaClient::parse_server_time(text);
    // An unreadable time is an invalid QDateTime, which the table writes as an empty string.
    QCOMPARE(time.isValid() ? time.toString(Qt::ISODateWithMs) : QString(), utc);
}

// Load-only requests, keep-alive and expiry, /api/ps and /api/version, as the real server answers.
void TestServerPool::fake_server_keeps_and_drops_models()
{
    FakeOllama fake;
    // The 300000 ms apply to requests that name no stay, such as the load of "b" below.
    fake.set_runtime({.load_ms = 0, .keep_alive_ms = 300000});
    const OllamaClient client(fake.base_url(), 5);
    QCOMPARE(client.version(), QStringLiteral("0.6.8"));
    QVERIFY(client.loaded_models().isEmpty());

    client.load_model("a", {.keep_alive = Json(1)});
    client.load_model("b", {.num_ctx = 8192});
    QCOMPARE(fake.load_requests().size(), 2);
    // Compares exact bytes, so the order of the keys and the spaces count as well. The empty
    // message list makes this a load and not a chat, which is why chat_count stays 0.
    QCOMPARE(fake.load_requests().value(0).body,
             QByteArray(R"({"model": "a", "messages": [], "stream": true, "keep_alive": 1})"));
    QCOMPARE(fake.chat_count(), 0);
    const QList<LoadedModel> loaded = client.loaded_models();
    QCOMPARE(loaded.size(), 2);
    QCOMPARE(loaded.value(1).name, QStringLiteral("b"));
    QCOMPARE(loaded.value(1).context_length, qint64(8192));
    const qint64 a_left = QDateTime::currentDateTimeUtc().msecsTo(loaded.value(0).expires_at);
    const qint64 b_left = QDateTime::currentDateTimeUtc().msecsTo(loaded.value(1).expires_at);
    QVERIFY2(a_left > 0 && a_left <= 1000, qPrintable(QString::number(a_left)));
    // The lower bound leaves 10 s for a slow machine between the load and this check.
    QVERIFY(b_left > 290000 && b_left <= 300000);

    // "a" expires after its second; 0 unloads "b" at once; a negative stay is forever.
    QTRY_COMPARE_WITH_TIMEOUT(client.loaded_models().size(), 1, 3000);
    client.load_model("b", {.num_ctx = 8192, .keep_alive = Json("0")});
    QVERIFY(client.loaded_models().isEmpty());
    client.load_model("c", {.keep_alive = Json(-1)});
    QCOMPARE(client.loaded_models().value(0).expires_at.date().year(), 2318);
    // Three loads for four requests: the one that unloaded "b" does not count as a load.
    QCOMPARE(fake.load_count(), 3);
}

void TestServerPool::fake_server_prompt_cache()
{
    FakeOllama fake;
    fake.set_runtime({});
    const OllamaClient client(fake.base_url(), 5);
    const ChatMessages first{{"system", "You are a."}, {"user", QString(400, QChar('x'))}};
    ChatMessages longer = first;
    // Only the end of the last message grows, so everything sent before remains a common start.
    longer[1].content += QString(40, QChar('y'));
    // Returns how many prompt tokens the server had to evaluate, which shows how much the cache
    // spared.
    auto evaluated = [&](const ChatMessages &messages, qint64 num_ctx) {
        return client.chat("a", messages, {.num_ctx = num_ctx}, {}).figures->prompt_eval_count;
    };
    const qint64 whole = evaluated(first, 0);
    QVERIFY(whole > 100);
    // The same start again: only the rest is evaluated.
    QCOMPARE(evaluated(longer, 0), qint64(11));
    // Another window reloads the model, and the cache goes with it.
    QVERIFY(evaluated(longer, 8192) > whole);
    // The two chats with num_ctx 0 share one load; the change to 8192 caused the second.
    QCOMPARE(fake.load_count("a"), 2);
}

// Room for one model: a request for another waits, silent, while the idle one is unloaded.
void TestServerPool::fake_server_memory_limit_waits_silently()
{
    FakeOllama fake;
    fake.set_runtime({.load_ms = 200, .max_loaded = 1});
    const OllamaClient client(fake.base_url(), 5);
    // Durations are in nanoseconds: a load of 200 ms is 200000000. The second chat finds the model
    // loaded and must stay under half of that.
    QCOMPARE(client.chat("a", {{"user", "hi"}}, {}, {}).figures->load_duration, qint64(200000000));
    QVERIFY(client.chat("a", {{"user", "hi"}}, {}, {}).figures->load_duration < 100000000);
    QElapsedTimer clock;
    clock.start();
    const ChatResult b = client.chat("b", {{"user", "hi"}}, {}, {});
    // Measured from the client's side, to show that the wait really happened and was not just
    // reported; 10 ms are left for timer differences.
    QVERIFY(clock.elapsed() >= 190);
    QCOMPARE(b.figures->load_duration, qint64(200000000));
    QCOMPARE(fake.loaded().size(), 1);
    QCOMPARE(fake.loaded().value(0).model, QStringLiteral("b"));
}

void TestServerPool::survey_says_who_answers()
{
    FakeOllama up;
    up.set_models({"a", "b"});
    up.set_runtime({});
    up.set_version("0.9.1");
    // Loaded before the survey, so that holds() can tell a model in memory from one that is merely
    // installed.
    OllamaClient(up.base_url()).load_model("a", {});
    FakeOllama gone;
    // The address is taken while the fake still listens; after stop() nothing answers there.
    const QString gone_url = gone.base_url();
    gone.stop();
    const ServerPool pool({std::make_shared<const OllamaClient>(up.base_url()),
                           std::make_shared<const OllamaClient>(gone_url)});
    const QList<ServerSurvey> surveys = pool.survey(true);
    // A server that cannot be reached still gets its entry, in pool order, so indexes into the
    // surveys match the servers.
    QCOMPARE(surveys.size(), 2);
    QVERIFY(surveys[0].answers);
    QCOMPARE(surveys[0].version, QStringLiteral("0.9.1"));
    QCOMPARE(surveys[0].models, QStringList({"a", "b"}));
    QVERIFY(surveys[0].holds("a") && !surveys[0].holds("b"));
    QVERIFY(!surveys[1].answers);
    QVERIFY(surveys[1].error.startsWith("Could not connect to Ollama at " + gone_url));
}

void TestServerPool::each_turn_goes_to_its_models_server()
{
    FakeOllama first, second;
    first.set_models({"a", "b"});
    second.set_models({"b"});
    // "b" is on both, and loaded on the second: it speaks there.
    second.set_runtime({});
    // Must come before the run, because only a model already loaded outweighs the first server in
    // the list.
    OllamaClient(second.base_url()).load_model("b", {});
    const SpreadRun run = run_over({&first, &second}, session_of({"a", "b"}, 4));
    QVERIFY(run.errors.isEmpty());
    QStringList on_first, on_second;
    for (const FakeChatRequest &request : first.chat_requests())
        on_first.append(request.model);
    for (const FakeChatRequest &request : second.chat_requests())
        on_second.append(request.model);
    // Four turns alternate a, b, a, b, so each server gets exactly two chats and none for the
    // other's model.
    QCOMPARE(on_first, QStringList({"a", "a"}));
    QCOMPARE(on_second, QStringList({"b", "b"}));
    QCOMPARE(replies_of(*run.session->lock()).size(), 4);
}

void TestServerPool::dropped_reply_moves_to_the_next_server()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"a"});
    // The first server cuts its second reply off half way.
    first.set_chat_handler([](const FakeChatRequest &request) {
        // Sequence numbers start at 0, so 1 is the second request.
        return request.sequence == 1 ? FakeChatReply::dropped_after({"half of"})
                                     : FakeChatReply::stream({"first ", "reply"});
    });
    second.set_default_chat_reply(FakeChatReply::stream({"whole ", "reply"}));
    const SpreadRun run = run_over({&first, &second}, session_of({"a"}, 3));
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join('\n')));
    QCOMPARE(run.moves, QStringList({"a>" + ServerPool::server_name(second.base_url())}));
    // The cut reply is never stored; the turn is stored once, from the server that finished it.
    QCOMPARE(replies_of(*run.session->lock()), QStringList({"first reply", "whole reply", "whole reply"}));
    // The first server sees turn 1 and the cut turn 2; the second repeats turn 2 and also gets
    // turn 3, because the model does not move back.
    QCOMPARE(first.chat_count(), 2);
    QCOMPARE(second.chat_count(), 2);
}

void TestServerPool::stopped_server_mid_run()
{
    auto first = std::make_unique<FakeOllama>();
    FakeOllama second;
    first->set_models({"a", "b"});
    second.set_models({"a", "b"});
    first->set_chat_handler(slow_replies(800, " on the first"));
    second.set_chat_handler(slow_replies(10, " on the second"));
    int turns = 0;
    std::thread stopper;
    // The first server goes away while the third turn streams.
    const SpreadRun run = run_over({first.get(), &second}, session_of({"a", "b"}, 5), [&](const QString &) {
        // Equality starts the thread once only. Assigning to a std::thread that is still joinable
        // would end the program.
        if (++turns == 3)
            stopper = std::thread([&first] {
                // Sleeps in a thread of its own, so that the worker can go on and send its
                // request; 50 ms falls well within the 800 ms reply.
                QThread::msleep(50);
                first->stop();
            });
    });
    // Joined before the first check, because a failing check returns at once and destroying a
    // joinable thread ends the program.
    if (stopper.joinable()) stopper.join();
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join('\n')));
    const QStringList replies = replies_of(*run.session->lock());
    QCOMPARE(replies.size(), 5);
    // Each reply names its model, sequence and server, so five different texts mean that no turn
    // was stored twice.
    QCOMPARE(QSet<QString>(replies.cbegin(), replies.cend()).size(), 5);
    // The second server numbers its own requests from 0, so the repeated third turn is its turn 0.
    QCOMPARE(replies.mid(2),
             QStringList({"a turn 0 on the second", "b turn 1 on the second", "a turn 2 on the second"}));
    const QString to_second = ServerPool::server_name(second.base_url());
    // "b" gets its own move when its turn comes, one entry per model and not one per turn.
    QCOMPARE(run.moves, QStringList({"a>" + to_second, "b>" + to_second}));
}

void TestServerPool::no_other_server_ends_with_todays_error()
{
    FakeOllama first, second;
    first.set_models({"a"});
    second.set_models({"b"});
    // Every reply of the first server breaks off, and no other server has "a", so the run ends in
    // its first turn and "b" never speaks.
    first.set_default_chat_reply(FakeChatReply::dropped_after({"half"}));
    const SpreadRun run = run_over({&first, &second}, session_of({"a", "b"}, 4));
    QVERIFY(run.moves.isEmpty());
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors[0].startsWith("Lost the connection to Ollama at " + first.base_url()),
             qPrintable(run.errors[0]));
    // The "half" that did arrive is not stored.
    QVERIFY(replies_of(*run.session->lock()).isEmpty());
}

// The server keeps a model 600 ms after a request; three speakers of 400 ms each leave every one
// longer than that between its turns. Each is loaded once, and the chats carry the stay.
void TestServerPool::short_keep_alive_is_extended()
{
    FakeOllama server;
    server.set_models({"a", "b", "c"});
    server.set_runtime({.load_ms = 50, .keep_alive_ms = 600});
    server.set_chat_handler(slow_replies(400));
    // Nine turns give each model three. Between its turns the two others take 2 x 400 = 800 ms,
    // longer than the 600 ms the server would keep it.
    const SpreadRun run = run_over({&server}, session_of({"a", "b", "c"}, 9));
    QVERIFY(run.errors.isEmpty());
    for (const char *model : {"a", "b", "c"})
        QCOMPARE(server.load_count(model), 1);
    const QList<FakeChatRequest> chats = server.chat_requests();
    // Before the server's stay is known, the first chat is the usual body; after, the stay goes along.
    QCOMPARE(chats[0].body, OllamaClient::chat_body(chats[0].model, chats[0].messages));
    // The gaps are far below a second, so the planner's least stay of 300 s applies.
    for (qsizetype i = 1; i < chats.size(); ++i)
        QCOMPARE(chats[i].keep_alive, QByteArray("300"));
    // One load request makes up for the first chat; it asks for the same window as the chat.
    const QList<FakeChatRequest> loads = server.load_requests();
    // "b" and "c" need no such request, since their first chats already carry the stay. With one
    // server there is also no loading ahead.
    QCOMPARE(loads.size(), 1);
    QCOMPARE(loads[0].model, QStringLiteral("a"));
    QCOMPARE(loads[0].keep_alive, QByteArray("300"));
    QCOMPARE(loads[0].num_ctx, chats[0].num_ctx);
}

// One model per server, room for one each, loads of 200 ms: the next speaker loads while the
// speaker speaks, never on the speaker's server, so only the first turn waits for a load.
void TestServerPool::next_speaker_loads_ahead_on_its_own_server()
{
    FakeOllama servers[3];
    const QStringList models{"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        servers[i].set_models({models[i]});
        // With room for one model, loading a neighbour's model here would push out this server's
        // own and show up in load_count.
        servers[i].set_runtime({.load_ms = 200, .max_loaded = 1});
        servers[i].set_chat_handler(slow_replies(600));
    }
    const SpreadRun run = run_over({&servers[0], &servers[1], &servers[2]}, session_of(models, 6));
    QVERIFY(run.errors.isEmpty());
    QCOMPARE(run.figures.size(), 6);
    QCOMPARE(run.figures[0].load_duration, qint64(200000000));
    // A load of 200 ms fits into the 600 ms reply before it, so later turns must report less than
    // half a load.
    for (qsizetype i = 1; i < run.figures.size(); ++i)
        QVERIFY2(run.figures[i].load_duration < 100000000, qPrintable(QString::number(i)));
    for (int i = 0; i < 3; ++i) {
        // One load for two chats: the model also stayed in memory while the two others spoke.
        QCOMPARE(servers[i].load_count(), 1);
        QCOMPARE(servers[i].chat_count(), 2);
        for (const FakeChatRequest &load : servers[i].load_requests())
            QCOMPARE(load.model, models[i]);
    }
}

// Provides a main with a QCoreApplication and no GUI. The moc include must follow the class, since
// Q_OBJECT stands in a .cpp file and its generated code needs the full declaration.
QTEST_GUILESS_MAIN(TestServerPool)
#include "test_server_pool.moc"
