#include "prose.h"
#include "workers/round_figures.h"

#include <benchmark/benchmark.h>

namespace {

const QStringList THREE_MODELS = {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")};

// A loaded session of 500 replies of 1,500 characters by three models in turn.
Session session_of(const std::function<QString(int)> &reply)
{
    Session session;
    session.selected_models = THREE_MODELS;
    session.messages.append(Message(QStringLiteral("user"), QStringLiteral("What is six times seven?")));
    for (int n = 0; n < 500; ++n)
        session.messages.append(Message(QStringLiteral("assistant"), reply(n), THREE_MODELS[n % 3]));
    return session;
}

void recompute(benchmark::State &state, const Session &session)
{
    qsizetype rounds = 0;
    for (auto _ : state) {
        const QList<RoundFigures> figures = transcript_figures(session);
        rounds = figures.size();
        benchmark::DoNotOptimize(figures);
    }
    state.counters["rounds"] = double(rounds);
    state.counters["target_ms"] = 100;
}

// Every reply its own prose around a shared number: the similarities find little to match.
void recompute_500_different_replies(benchmark::State &state)
{
    recompute(state, session_of([](int n) {
                  return QStringLiteral("The answer is 42. ") + Prose(100 + std::uint32_t(n)).text(1482);
              }));
}
BENCHMARK(recompute_500_different_replies)->Unit(benchmark::kMillisecond);

// Replies that converge: one common text with a passage of the model's own in the middle, so
// long runs match across models and rounds.
void recompute_500_converging_replies(benchmark::State &state)
{
    const QString common = QStringLiteral("The answer is 42. ") + Prose(7).text(1362);
    recompute(state, session_of([&](int n) {
                  QString reply = common;
                  reply.insert(700, Prose(200 + std::uint32_t(n)).text(120));
                  return reply;
              }));
}
BENCHMARK(recompute_500_converging_replies)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
