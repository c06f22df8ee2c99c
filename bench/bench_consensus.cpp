#include "prose.h"
#include "workers/consensus_detection.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

namespace {

void similarity_of_prose(benchmark::State &state)
{
    const int length = int(state.range(0));
    const QString left = Prose(1).text(length);
    const QString right = Prose(2).text(length);
    double value = 0.0;
    for (auto _ : state) {
        value = similarity(left, right);
        benchmark::DoNotOptimize(value);
    }
    state.counters["similarity"] = value;
}
BENCHMARK(similarity_of_prose)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void sequence_ratio_of_prose(benchmark::State &state)
{
    const int length = int(state.range(0));
    const QString left = normalize_text(Prose(1).text(length));
    const QString right = normalize_text(Prose(2).text(length));
    double value = 0.0;
    for (auto _ : state) {
        value = sequence_ratio(left, right);
        benchmark::DoNotOptimize(value);
    }
    state.counters["ratio"] = value;
}
BENCHMARK(sequence_ratio_of_prose)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

const QStringList FIVE_MODELS = {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma"),
                                 QStringLiteral("delta"), QStringLiteral("epsilon")};

void evaluate(benchmark::State &state, const Round &current, const Round &previous)
{
    const std::optional<Round> previous_round = previous;
    bool verdict = false;
    for (auto _ : state) {
        const auto evaluation = evaluate_consensus(true, 2, FIVE_MODELS, current, previous_round);
        verdict = evaluation.has_value();
        benchmark::DoNotOptimize(evaluation);
    }
    state.counters["verdict"] = verdict;
}

// Five models with 8,000-character replies of their own that share the number 42 and agree in
// no words: the ten pair similarities decide (no verdict).
void evaluate_five_different_replies(benchmark::State &state)
{
    Round current;
    Round previous;
    for (int n = 0; n < FIVE_MODELS.size(); ++n) {
        current[FIVE_MODELS[n]] = QStringLiteral("The answer is 42. ") + Prose(10 + n).text(7982);
        previous[FIVE_MODELS[n]] = QStringLiteral("The answer is 42. ") + Prose(20 + n).text(7982);
    }
    evaluate(state, current, previous);
}
BENCHMARK(evaluate_five_different_replies)->Unit(benchmark::kMillisecond);

// One common reply of about 8,000 characters with three passages of the model's own inserted.
QString edited_reply(const QString &common, std::uint32_t seed)
{
    Prose own(seed);
    QString reply = common;
    for (const int at : {6000, 4000, 2000})
        reply.insert(at, own.text(120));
    return reply;
}

// Five models converging on nearly the same 8,000-character reply in two rounds: ten pair
// similarities and five for the stability (a verdict by convergence).
void evaluate_five_converging_replies(benchmark::State &state)
{
    const QString common = QStringLiteral("The answer is 42. ") + Prose(3).text(7622);
    Round current;
    Round previous;
    for (int n = 0; n < FIVE_MODELS.size(); ++n) {
        current[FIVE_MODELS[n]] = edited_reply(common, 30 + n);
        previous[FIVE_MODELS[n]] = edited_reply(common, 40 + n);
    }
    evaluate(state, current, previous);
}
BENCHMARK(evaluate_five_converging_replies)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
