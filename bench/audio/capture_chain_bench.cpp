// Throughput of the capture chain on one core: 48 kHz stereo input in 10 ms
// buffers, the whole chain (downmix, gain, level, voice activity, resampling,
// append, pacing). "x_realtime" is seconds of audio processed per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/capture_chain.h"

namespace murenta {
namespace {

template <typename Sample>
std::vector<Sample> one_second_stereo_48k() {
    std::vector<Sample> buffer(48000 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const double v = 0.3 * std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i / 2) / 48000.0);
        if constexpr (std::is_floating_point_v<Sample>)
            buffer[i] = static_cast<Sample>(v);
        else
            buffer[i] = static_cast<Sample>(v * 32767.0);
    }
    return buffer;
}

template <typename Sample>
void capture_chain_48k_stereo(benchmark::State& state) {
    const auto second = one_second_stereo_48k<Sample>();
    const std::size_t buffer_samples = static_cast<std::size_t>(state.range(0)) * 2;
    NullEventSink events;
    auto shared = std::make_shared<CaptureShared>();
    CaptureChain chain(shared, events, CaptureSetup{48000, 2, 1.0f, false}, {});
    for (auto _ : state) {
        for (std::size_t at = 0; at < second.size(); at += buffer_samples)
            chain.process<Sample>(std::span<const Sample>(second).subspan(at, std::min(buffer_samples, second.size() - at)));
        benchmark::DoNotOptimize(shared->samples.data());
        state.PauseTiming();
        shared->samples.clear();  // stay below the 60 s cap
        state.ResumeTiming();
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(capture_chain_48k_stereo<float>)->Arg(480)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(capture_chain_48k_stereo<std::int16_t>)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murenta

BENCHMARK_MAIN();
