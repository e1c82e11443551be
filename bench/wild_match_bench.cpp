// Cost of matching one directory entry name: patterns with many stars must
// stay in the microseconds, whatever their shape.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/wild/wild.hpp"

namespace {

// The name is 255 times "a" and the pattern ends in "b", so no match exists. With Arg(2) the
// pattern is "*a*ab". A matcher that retries every split of the name among the stars would slow
// down steeply as the argument grows.
void BM_ManyStarsNoMatch(benchmark::State &state) {
    const std::string name(255, 'a');
    std::string pattern;
    for (int i = 0; i < state.range(0); ++i) pattern += "*a";
    pattern += "b";
    for (auto _ : state) benchmark::DoNotOptimize(kv::wild_match(name.c_str(), pattern.c_str(), 0));
}
BENCHMARK(BM_ManyStarsNoMatch)->Arg(2)->Arg(10)->Arg(30)->Arg(100);

void BM_StarsSetsAndGroup(benchmark::State &state) {
    const std::string name(255, 'a');
    std::string pattern;
    // Each round needs two characters, so 40 rounds take 80 of the 255 and leave the stars many
    // splits to try; the closing group then fails on "a".
    for (int i = 0; i < 40; ++i) pattern += "*[a-c]?";
    pattern += "*{b,c}";
    for (auto _ : state) benchmark::DoNotOptimize(kv::wild_match(name.c_str(), pattern.c_str(), 0));
}
BENCHMARK(BM_StarsSetsAndGroup);

void BM_TypicalPatternList(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv::wild_match("libkvinstall-support.so.1.7", "*.a;*.so.*;*.{c,h}", 0));
        benchmark::DoNotOptimize(kv::wild_match("README.TXT", "readme*", kv::WILD_NOCASE));
    }
}
BENCHMARK(BM_TypicalPatternList);

void BM_StableSort(benchmark::State &state) {
    std::vector<int> data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // Sorting leaves the data ordered, so each round refills it, off the clock. Values stay
        // within 0 to 999, so large inputs hold many equal keys.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int>((i * 2654435761u) % 1000);
        state.ResumeTiming();
        kv::qsort(data.data(), static_cast<int>(data.size()), sizeof(int), [](const void *a, const void *b) {
            // Subtraction cannot overflow with values this small.
            return *static_cast<const int *>(a) - *static_cast<const int *>(b);
        });
    }
}
BENCHMARK(BM_StableSort)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
