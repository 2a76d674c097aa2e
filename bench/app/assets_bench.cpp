// Lookup and decode cost of the embedded page files, and their sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "app/assets.h"

namespace {

using murenta::AssetSource;
using murenta::embedded_asset_table;

void BM_FindPage(benchmark::State& state) {
    // Built before the loop, so the timing covers the lookup and not the construction.
    const AssetSource source(embedded_asset_table());
    for (auto _ : state) benchmark::DoNotOptimize(source.find("/index.html"));
}
BENCHMARK(BM_FindPage);

void BM_FindAbsent(benchmark::State& state) {
    const AssetSource source(embedded_asset_table());
    for (auto _ : state) benchmark::DoNotOptimize(source.find("/historico"));
}
BENCHMARK(BM_FindAbsent);

// One benchmark per embedded file: the decode that every request pays.
void BM_Get(benchmark::State& state, std::string path) {
    const AssetSource source(embedded_asset_table());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto decoded = source.get(path);
        // A failed get counts as zero bytes, so the throughput covers decoded output, not stored
        // size.
        bytes = decoded ? decoded->size() : 0;
        benchmark::DoNotOptimize(decoded);
    }
    // Each iteration decodes the same path, so the last size stands for all: 1000 iterations of a
    // 2048-byte file report 2,048,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ServeViewName(benchmark::State& state) {
    const AssetSource source(embedded_asset_table());
    for (auto _ : state) benchmark::DoNotOptimize(murenta::serve_asset(source, "/historico"));
}
BENCHMARK(BM_ServeViewName);

}  // namespace

int main(int argc, char** argv) {
    const AssetSource source(embedded_asset_table());
    std::size_t stored = 0, decoded = 0;
    for (const auto& a : source.list()) {
        // The precision bounds the read to the path's own length, so it needs no terminating null;
        // printf takes that argument as an int.
        std::printf("%-32.*s %8zu stored %9zu decoded\n", static_cast<int>(a.path.size()), a.path.data(),
                    a.stored.size(), a.decoded_size);
        stored += a.stored.size();
        decoded += a.decoded_size;
        // The path's leading slash separates the name: "/index.html" gives "BM_Get/index.html".
        // Registration must precede RunSpecifiedBenchmarks, which runs only what is registered by
        // then.
        benchmark::RegisterBenchmark(("BM_Get" + std::string(a.path)).c_str(), BM_Get, std::string(a.path));
    }
    std::printf("%-32s %8zu stored %9zu decoded\n", "total", stored, decoded);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
