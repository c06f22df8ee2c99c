/*
 * Runs whole conversations against fake servers and prints four figures: model loads with
 * keep-alive, loading ahead on three servers, a server lost mid-run, and reloads as the context
 * window grows. Each benchmark configures its servers, then calls run, which blocks until the
 * worker thread has finished and returns the session, turn figures, errors and elapsed time. Load
 * counts and requests are read from the servers afterwards, so they have to stay alive until then.
 * Targets are printed and exported as counters but not enforced.
 */
#include "core/server/server_pool.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QElapsedTimer>
#include <QSet>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <thread>

// Whole runs against fake servers that simulate loads, keep-alive expiry and the prompt cache, at
// the durations the figures name (about 40 s in all). Each figure is printed beside its target.

namespace {

Session session_of(const QStringList &models, int turns)
{
    Session session;
    session.topic = QStringLiteral("Should a debate wait for its models to load?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = models;
    session.max_turns = turns;
    // Keeps the number of turns fixed for the load and timing figures; the judged benchmark turns
    // this on for itself.
    session.end_on_consensus = false;
    return session;
}

// A reply streamed over `ms` milliseconds that names its model, request and server.
std::function<FakeChatReply(const FakeChatRequest &)> replies_of(int ms, const QString &server)
{
    // Both values are captured by copy, since the server calls the handler long after this
    // function has returned.
    return [ms, server](const FakeChatRequest &request) {
        FakeChatReply reply;
        // Each reply opens with the digits 0 to 9, one per pause of a tenth of `ms`. The
        // server_goes_away_mid_run benchmark looks for the first three of them in the stored
        // replies.
        for (int i = 0; i < 10; ++i)
            reply.lines.append(FakeLine::piece(QStringLiteral("%1 ").arg(i)).after(ms / 10));
        // Ends the reply with, for instance, "a 3 first". Without this tail every reply would be
        // the same text and counting distinct ones would tell nothing.
        reply.lines.append(
            FakeLine::piece(QStringLiteral("%1 %2 %3").arg(request.model).arg(request.sequence).arg(server)));
        reply.lines.append(FakeLine::done().after(0));
        return reply;
    };
}

struct Outcome
{
    // Shared with the worker during the run, so the stored messages can still be read once the
    // worker is gone.
    SessionPtr session;
    QList<TurnFigures> figures;
    QStringList errors;
    qint64 elapsed_ms = 0;
};

// `on_turn`, if given, receives the number of the turn that is starting, counted from 1. It is
// called in the thread that emits the signal, so time spent in it holds up that thread.
Outcome run(const QList<FakeOllama *> &servers, const Session &start,
            const std::function<void(int turn)> &on_turn = {})
{
    QList<std::shared_ptr<const OllamaClient>> clients;
    for (FakeOllama *server : servers)
        clients.append(std::make_shared<const OllamaClient>(server->base_url(), 10));
    Outcome outcome;
    outcome.session = make_shared_session(start);
    ConversationWorker worker(std::make_shared<const ServerPool>(clients), outcome.session);
    int turns = 0;
    // Direct connections, because this thread blocks in wait() and has no event loop to deliver
    // queued calls. The results are read only after wait() has returned.
    QObject::connect(
        &worker, &ConversationWorker::turn_figures, &worker,
        [&](const QString &, const TurnFigures &figures) { outcome.figures.append(figures); },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &ConversationWorker::error, &worker,
        [&](const QString &text) { outcome.errors.append(text); }, Qt::DirectConnection);
    QObject::connect(
        &worker, &ConversationWorker::turn_started, &worker,
        [&](const QString &) {
            if (on_turn) on_turn(++turns);
        },
        Qt::DirectConnection);
    QElapsedTimer clock;
    clock.start();
    worker.start();
    worker.wait();
    outcome.elapsed_ms = clock.elapsed();
    return outcome;
}

// Collects the assistant messages in stored order. The opening question has the role "user" and is
// left out, so six completed turns give six entries.
QStringList stored_replies(const SessionPtr &session)
{
    QStringList replies;
    for (const Message &message : session->lock()->messages)
        if (message.role == QLatin1String("assistant")) replies.append(message.content);
    return replies;
}

// Four models on one server that keeps a model 3 s after a request; replies of 1.5 s; 12 turns.
void keep_alive_four_models_one_server(benchmark::State &state)
{
    for (auto _ : state) {
        FakeOllama server;
        server.set_models({"a", "b", "c", "d"});
        // Between two turns of one model the other three speak for 3 x 1.5 s = 4.5 s, longer than
        // the 3 s the server keeps a model by default. Four loads are therefore possible only if
        // the requests themselves make the server hold the models longer.
        server.set_runtime({.load_ms = 500, .keep_alive_ms = 3000});
        server.set_chat_handler(replies_of(1500, "here"));
        const Outcome outcome = run({&server}, session_of({"a", "b", "c", "d"}, 12));
        const int loads = server.load_count();
        state.counters["loads"] = loads;
        state.counters["target_loads"] = 4;
        std::printf("figure 1: %d loads for 4 models over %lld turns (target: 4, one per model; without "
                    "keep-alive: one per turn, 12)%s\n",
                    loads, qlonglong(outcome.figures.size()), outcome.errors.isEmpty() ? "" : " FAILED RUN");
    }
}
// Measured in real time because the calling thread only waits; its CPU time would be close to
// zero.
BENCHMARK(keep_alive_four_models_one_server)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Three servers, one model each and room for one; loads of 2 s, replies of 2 s, 6 turns.
void load_ahead_three_servers(benchmark::State &state)
{
    for (auto _ : state) {
        FakeOllama servers[3];
        const QStringList models{"a", "b", "c"};
        for (int i = 0; i < 3; ++i) {
            servers[i].set_models({models[i]});
            // Room for a single model means that a turn sent to another model's server couldn't be
            // served from memory there.
            servers[i].set_runtime({.load_ms = 2000, .max_loaded = 1});
            servers[i].set_chat_handler(replies_of(2000, QString::number(i)));
        }
        const Outcome outcome = run({&servers[0], &servers[1], &servers[2]}, session_of(models, 6));
        int loads = 0, on_own_server = 0;
        for (int i = 0; i < 3; ++i) {
            loads += servers[i].load_count();
            // Counts chat requests that asked a server for the model it was set up with; with six
            // turns and no repeats this is 6.
            for (const FakeChatRequest &request : servers[i].chat_requests())
                on_own_server += request.model == models[i] ? 1 : 0;
        }
        // Starts at the second turn, since the first has nothing before it during which its model
        // could be loaded. The threshold ignores small load times that a loaded model may still
        // report.
        int waited = 0;
        for (qsizetype i = 1; i < outcome.figures.size(); ++i)
            waited += outcome.figures[i].load_duration > 100000000 ? 1 : 0;
        // The replies' own times (six of 2 s) and one load of 2 s.
        const double floor_ms = 6 * 2000 + 2000;
        // The floor is 14,000 ms: the replies follow one another, but only the first load is
        // waited for. The target of 1.15 allows 16,100 ms; waiting for all three loads would take
        // at least 18,000 ms.
        const double ratio = double(outcome.elapsed_ms) / floor_ms;
        state.counters["loads"] = loads;
        state.counters["turns_waiting"] = waited;
        state.counters["ratio"] = ratio;
        state.counters["target_ratio"] = 1.15;
        std::printf(
            "figure 2: %d of 6 turns on their model's server (target: 6); %d loads (target: 3); %d turns "
            "after the first waited for a load (target: 0); run %.1f s = %.3f x replies + one load "
            "(target: at most 1.15 x)%s\n",
            on_own_server, loads, waited, outcome.elapsed_ms / 1000.0, ratio,
            outcome.errors.isEmpty() ? "" : " FAILED RUN");
    }
}
BENCHMARK(load_ahead_three_servers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Two servers with the same models; the first goes away while the third turn streams.
void server_goes_away_mid_run(benchmark::State &state)
{
    for (auto _ : state) {
        // Held by pointer and declared before the thread that stops it, so the server still exists
        // while that thread is using it.
        auto first = std::make_unique<FakeOllama>();
        FakeOllama second;
        first->set_models({"a", "b"});
        second.set_models({"a", "b"});
        first->set_chat_handler(replies_of(400, "first"));
        second.set_chat_handler(replies_of(400, "second"));
        std::thread stopper;
        const Outcome outcome = run({first.get(), &second}, session_of({"a", "b"}, 6), [&](int turn) {
            if (turn == 3)
                stopper = std::thread([&first] {
                    // The pause runs in its own thread because the callback is called directly by
                    // the worker: sleeping there would delay the turn itself. 200 ms falls about
                    // halfway through a reply of 400 ms, so the server stops while it is
                    // streaming.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    first->stop();
                });
        });
        // The thread must be joined before its object is destroyed, or the program terminates. It
        // isn't joinable if the run ended before a third turn.
        if (stopper.joinable()) stopper.join();
        const QStringList replies = stored_replies(outcome.session);
        // Equal to the number of replies when no reply was stored twice.
        const qsizetype distinct = QSet<QString>(replies.cbegin(), replies.cend()).size();
        const bool whole = std::all_of(replies.cbegin(), replies.cend(), [](const QString &reply) {
            return reply.startsWith(QLatin1String("0 1 2"));
        });
        state.counters["stored_turns"] = double(replies.size());
        state.counters["target_turns"] = 6;
        std::printf(
            "figure 3: run %s, %lld turns stored, %lld distinct, %s (target: completes, 6 stored once, "
            "none cut)\n",
            outcome.errors.isEmpty() ? "completed" : "FAILED", qlonglong(replies.size()), qlonglong(distinct),
            whole ? "none cut" : "SOME CUT");
    }
}
BENCHMARK(server_goes_away_mid_run)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A growing conversation on one server, judged by one of its two speakers: replies of about 1,000
// tokens, 12 turns, so the prompt passes 8k, 16k and 32k. The server reloads a model for every
// new window; a window sized only for the prompt at hand reloads at each doubling, and a judge that
// speaks reloaded at each judged round.
void windows_of_a_growing_judged_run(benchmark::State &state)
{
    for (auto _ : state) {
        FakeOllama server;
        server.set_models({"a", "b"});
        server.set_runtime({.load_ms = 300});
        for (const QString &model : {QStringLiteral("a"), QStringLiteral("b")})
            server.set_model_details(model, FakeModelDetails{});
        // Requests with a format are the judge's and get a verdict of "continue". The others get
        // 3000 copies of one letter chosen by sequence number, 0 giving "a" and 27 giving "b", so
        // the conversation grows by the same length each turn.
        server.set_chat_handler([](const FakeChatRequest &request) {
            if (!request.format.isEmpty()) return FakeChatReply::verdict(QStringLiteral("continue"), 0.2);
            return FakeChatReply::stream({QString(3000, QChar(u'a' + request.sequence % 26))});
        });
        Session start = session_of({"a", "b"}, 12);
        start.end_on_consensus = true;
        // Model "a" both speaks and judges, so a judge request with a different window from its
        // speaking turns would show up as additional loads of "a".
        start.judge = QStringLiteral("a");
        const Outcome outcome = run({&server}, start);
        // Counted per model, because a total could hide reloads of the judging speaker behind a
        // low count for the other.
        const int loads_a = server.load_count(QStringLiteral("a"));
        const int loads_b = server.load_count(QStringLiteral("b"));
        state.counters["loads_a"] = loads_a;
        state.counters["loads_b"] = loads_b;
        state.counters["target_loads_each"] = 3;
        std::printf("figure 4: loads per model in a growing run judged by a speaker: a (speaks and judges) "
                    "%d, b %d (target: at most 3 each, the first load and at most two larger windows)%s\n",
                    loads_a, loads_b, outcome.errors.isEmpty() ? "" : " FAILED RUN");
    }
}
BENCHMARK(windows_of_a_growing_judged_run)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
