/*
 * Runs whole conversations against fake servers and prints four figures beside their targets. The
 * first three compare rounds asked at once with the same session taken turn by turn; the fourth
 * inspects the requests the judge received. Each benchmark sets up its servers, builds a session
 * with session_of and hands both to run, which blocks until the worker thread has ended. Only then
 * are the recorded times, load counts and chat requests read, so the servers must outlive the run.
 * A missed target or a failed run shows only in the printed text and counters; nothing aborts.
 */
#include "core/session/judge_brief.h"
#include "support/fake_ollama.h"
#include "workers/conversation_worker.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <mutex>

// Rounds at once against fake servers that simulate loads, generation and one request at a time
// per server, at the durations the figures name. Each figure is printed beside its target.

namespace {

// The order matters: ThreeServers gives server i the model at index i. judged_run also searches
// request bodies for these exact strings, so a reply that contained one would be counted as a
// leaked name.
const QStringList MODELS{QStringLiteral("llama3.2:latest"), QStringLiteral("mistral:7b"),
                         QStringLiteral("qwen2.5:3b")};

// A reply that takes `ms` to generate, in ten pieces, naming nobody.
std::function<FakeChatReply(const FakeChatRequest &)> replies_of(int ms)
{
    return [ms](const FakeChatRequest &request) {
        // A request with a format is taken to be the judge's and gets its verdict without the
        // pauses below. judged_run tells the two kinds of request apart by the same test.
        if (!request.format.isEmpty()) return FakeChatReply::verdict(QStringLiteral("continue"), 0.3);
        FakeChatReply reply;
        // Integer division spreads the time over the pieces: 2000 gives ten pauses of 200 ms, 20
        // gives ten of 2 ms, and anything under 10 gives no pause at all.
        for (int i = 0; i < 10; ++i)
            reply.lines.append(FakeLine::piece(QStringLiteral("point %1, ").arg(i)).after(ms / 10));
        // The sequence number makes the text vary between requests, and this piece sets no pause
        // of its own, so the total stays at about `ms`.
        reply.lines.append(FakeLine::piece(QStringLiteral("view %1.").arg(request.sequence)));
        reply.lines.append(FakeLine::done().after(0));
        return reply;
    };
}

// `turns` counts single answers, not rounds: 12 turns by three models make 4 rounds. An empty
// `rounds` selects the turn-by-turn baseline.
Session session_of(const QStringList &models, int turns, const QString &rounds)
{
    Session session;
    session.topic = QStringLiteral("Should a debate hear every voice before any reads another?");
    session.messages.append(Message(QStringLiteral("user"), session.topic));
    session.selected_models = models;
    session.max_turns = turns;
    // Off so that the timed figures cover a fixed number of turns; judged_run switches it back on
    // for its own session.
    session.end_on_consensus = false;
    session.rounds = rounds;
    return session;
}

struct Timed
{
    qint64 elapsed_ms = 0;
    QList<qint64> answers_ms; // when each answer was stored, from the start
    QStringList errors;
};

// Runs one session to its end and returns what was recorded. The caller keeps ownership of the
// servers and must keep them alive until this returns.
Timed run(const QList<FakeOllama *> &servers, const Session &start)
{
    QList<std::shared_ptr<const OllamaClient>> clients;
    for (FakeOllama *server : servers)
        clients.append(std::make_shared<const OllamaClient>(server->base_url(), 30));
    ConversationWorker worker(std::make_shared<const ServerPool>(clients), make_shared_session(start));
    Timed timed;
    std::mutex mutex;
    QElapsedTimer clock;
    // The connection is direct because this thread sits in wait() below and runs no event loop: a
    // queued call would still be undelivered when the results are returned. The handler therefore
    // runs in whichever thread emits the signal, and the mutex guards the lists it shares with the
    // error handler.
    QObject::connect(
        &worker, &ConversationWorker::turn_finished, &worker,
        [&](const QString &, const QString &) {
            const std::lock_guard lock(mutex);
            timed.answers_ms.append(clock.elapsed());
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &ConversationWorker::error, &worker,
        [&](const QString &text) {
            const std::lock_guard lock(mutex);
            timed.errors.append(text);
        },
        Qt::DirectConnection);
    // Started before the worker, so that thread start-up is part of the measurement and the
    // handler above can't read a clock that isn't running.
    clock.start();
    worker.start();
    worker.wait();
    timed.elapsed_ms = clock.elapsed();
    return timed;
}

// Three servers, one participant each, room for one model; loads of 2 s, replies of 2 s.
struct ThreeServers
{
    // Each server offers a single, different model, so a participant can be answered by one server
    // only and no model has to be unloaded for another.
    explicit ThreeServers(int load_ms = 2000, int reply_ms = 2000)
    {
        for (int i = 0; i < 3; ++i) {
            servers[i].set_models({MODELS[i]});
            servers[i].set_runtime({.load_ms = load_ms, .max_loaded = 1});
            servers[i].set_chat_handler(replies_of(reply_ms));
        }
    }
    // The pointers lead into this object, which must outlive the run that uses them.
    QList<FakeOllama *> list() { return {&servers[0], &servers[1], &servers[2]}; }
    FakeOllama servers[3];
};

// Suffix for a printed figure: empty for a run without errors, otherwise a mark that its numbers
// don't count.
const char *failed(const Timed &timed)
{
    return timed.errors.isEmpty() ? "" : " FAILED RUN";
}

void independent_first_round(benchmark::State &state)
{
    for (auto _ : state) {
        ThreeServers at_once;
        const Timed first = run(at_once.list(), session_of(MODELS, 3, ROUNDS_INDEPENDENT_FIRST));
        // A second set of servers, because the first set already has its models loaded and would
        // spare the baseline its loads.
        ThreeServers in_turn;
        const Timed turns = run(in_turn.list(), session_of(MODELS, 3, QString()));
        // The ideal is 4000 ms: the loads overlap, and so do the replies, so one of each counts.
        // The target of 1.15 then allows 4600 ms.
        const double floor_ms = 2000 + 2000;
        const double ratio = first.elapsed_ms / floor_ms;
        state.counters["ratio"] = ratio;
        state.counters["target_ratio"] = 1.15;
        std::printf("figure 1: three servers, independent first round: %.1f s = %.3f x (one load + the "
                    "slowest reply) (target: at most 1.15 x); turn by turn the same round took %.1f s%s%s\n",
                    first.elapsed_ms / 1000.0, ratio, turns.elapsed_ms / 1000.0, failed(first),
                    failed(turns));
    }
}
// Real time is needed because the benchmark's own thread spends the run waiting and uses hardly
// any CPU time. One iteration is enough for a run of fixed durations.
BENCHMARK(independent_first_round)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void simultaneous_rounds(benchmark::State &state)
{
    for (auto _ : state) {
        ThreeServers at_once;
        const Timed timed = run(at_once.list(), session_of(MODELS, 12, ROUNDS_SIMULTANEOUS));
        ThreeServers in_turn;
        const Timed turns = run(in_turn.list(), session_of(MODELS, 12, QString()));
        // One shared load and four rounds of one reply's length make 10,000 ms, so the target
        // allows 11,500 ms.
        const double floor_ms = 2000 + 4 * 2000;
        const double ratio = timed.elapsed_ms / floor_ms;
        state.counters["ratio"] = ratio;
        state.counters["target_ratio"] = 1.15;
        // The last ratio divides by at least 1, which keeps a baseline that ended within the first
        // millisecond from dividing by zero.
        std::printf(
            "figure 2: three servers, simultaneous rounds, 4 rounds: %.1f s = %.3f x (one load + each "
            "round's slowest reply) (target: at most 1.15 x); turn by turn %.1f s, %.2f of it%s%s\n",
            timed.elapsed_ms / 1000.0, ratio, turns.elapsed_ms / 1000.0,
            double(timed.elapsed_ms) / double(std::max<qint64>(1, turns.elapsed_ms)), failed(timed),
            failed(turns));
    }
}
BENCHMARK(simultaneous_rounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One server with room for the three models: a round at once can only take turns there.
void one_server(benchmark::State &state)
{
    for (auto _ : state) {
        // Each call gets its own server, so both ways of running start with nothing loaded and
        // their load counts can be compared.
        const auto measure = [](const QString &rounds) {
            FakeOllama server;
            server.set_models(MODELS);
            server.set_runtime({.load_ms = 500});
            server.set_chat_handler(replies_of(500));
            const Timed timed = run({&server}, session_of(MODELS, 6, rounds));
            return std::make_pair(timed, server.load_count());
        };
        const auto [at_once, at_once_loads] = measure(ROUNDS_SIMULTANEOUS);
        const auto [turns, turn_loads] = measure(QString());
        // The second round's duration in each: from the third answer to the sixth.
        const auto round_ms = [](const Timed &timed, int round) {
            // Round 1 is measured from the start of the clock and so includes loading. If a run
            // stored too few answers, value() yields 0 instead of reading past the end, and the
            // printed duration means nothing.
            const qint64 from = round == 1 ? 0 : timed.answers_ms.value(3 * (round - 1) - 1);
            return timed.answers_ms.value(3 * round - 1) - from;
        };
        std::printf("figure 3: one server: rounds at once %lld and %lld ms, turn by turn %lld and %lld ms "
                    "(target: none longer); loads %d and %d (target: no more)%s%s\n",
                    qlonglong(round_ms(at_once, 1)), qlonglong(round_ms(at_once, 2)),
                    qlonglong(round_ms(turns, 1)), qlonglong(round_ms(turns, 2)), at_once_loads, turn_loads,
                    failed(at_once), failed(turns));
        state.counters["loads_at_once"] = at_once_loads;
        state.counters["loads_turn_by_turn"] = turn_loads;
    }
}
BENCHMARK(one_server)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A judged run of 6 rounds, with and without checking twice: what the judge's requests hold.
void judged_run(benchmark::State &state)
{
    for (auto _ : state) {
        // The unchecked pass prints as figure 4a, the checked one as 4b.
        for (const bool check : {false, true}) {
            FakeOllama server;
            const QString judge = QStringLiteral("gemma2:9b");
            // The judge is a fourth model outside MODELS, so its own name in a request body isn't
            // counted as a participant's.
            server.set_models(MODELS + QStringList{judge});
            server.set_chat_handler(replies_of(20));
            Session start = session_of(MODELS, 18, ROUNDS_SIMULTANEOUS);
            start.end_on_consensus = true;
            start.judge = judge;
            start.judge_check = check;
            const Timed timed = run({&server}, start);
            int judge_requests = 0, with_names = 0, rounds_with_two_orders = 0;
            QList<QByteArray> bodies;
            for (const FakeChatRequest &request : server.chat_requests()) {
                if (request.format.isEmpty()) continue;
                ++judge_requests;
                // Keeps the second message of each verdict request for the comparison of orders
                // below; value() gives an empty message if there is none.
                bodies.append(request.messages.value(1).content.toUtf8());
                for (const QString &model : MODELS)
                    if (request.body.contains(model.toUtf8())) {
                        // Counted once per request, however many participants it names, hence the
                        // break.
                        ++with_names;
                        break;
                    }
            }
            // With checking on, neighbouring verdict requests are taken as the two askings of one
            // round: 12 requests make the pairs 0 and 1, 2 and 3, up to 10 and 11. A last request
            // without a partner is left out.
            if (check)
                for (qsizetype i = 0; i + 1 < bodies.size(); i += 2)
                    rounds_with_two_orders += bodies[i] != bodies[i + 1] ? 1 : 0;
            std::printf(
                "figure 4%s: judged run of 6 rounds: %d verdict requests, %d with a participant's name "
                "(target: 0)",
                check ? "b" : "a", judge_requests, with_names);
            if (check)
                std::printf("; %d of %d judged rounds asked twice in differing orders (target: all)",
                            rounds_with_two_orders, judge_requests / 2);
            std::printf("%s\n", failed(timed));
            state.counters[check ? "names_checked" : "names"] = with_names;
        }
    }
}
BENCHMARK(judged_run)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
