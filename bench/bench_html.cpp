#include <benchmark/benchmark.h>

// Placeholder until this area's benchmarks land.
static void placeholder(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(0);
}
BENCHMARK(placeholder);
BENCHMARK_MAIN();
