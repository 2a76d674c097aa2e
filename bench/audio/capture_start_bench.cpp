// Key press to first captured buffer: from the call of Recorder::start to the
// first capture callback (which always sends "audio-level"), through
// PortAudio, ALSA's pulse plugin and a private PulseAudio server; and how long
// Recorder::stop takes, which a push-to-talk release waits for, also for a
// press of 50 to 100 ms that stops before the first buffer. Prints figures;
// not a test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/feedback_tone.h"
#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "platform/linux/portaudio_audio_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the time of the first emit after a reset and ignores which event it was: exchange returns
// the old flag, so a second or later emit finds true and leaves the time alone. The polling loops
// below read it while a capture is running, which is why both fields are atomic.
class FirstEventSink final : public murenta::EventSink {
public:
    void emit(std::string_view, std::string) override {
        if (!seen_.exchange(true)) at_.store(Clock::now().time_since_epoch().count());
    }
    void reset() {
        seen_ = false;
        at_ = 0;
    }
    std::optional<Clock::time_point> first() const {
        if (!seen_) return std::nullopt;
        return Clock::time_point(Clock::duration(at_.load()));
    }

private:
    std::atomic<bool> seen_{false};
    // A bare tick count of Clock, since the time since the epoch fits an atomic integer; first()
    // turns it back into a time_point. It means nothing while seen_ is false.
    std::atomic<Clock::rep> at_{0};
};

// The double-based duration keeps fractions of a millisecond: 1,500 microseconds come out as 1.5,
// not 1.
double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs ten start, wait and stop rounds on one device. A trial without a buffer adds nothing to
// start_ms and first_ms but still adds its stop time. A failed start ends the whole measurement
// without figures, even after good trials.
void measure(murenta::Recorder& recorder, const std::optional<std::string>& name, const char* label,
             const std::shared_ptr<murenta::AudioDevices>& tone_on = nullptr) {
    FirstEventSink events;
    std::vector<double> start_ms, first_ms, stop_ms;
    for (int trial = 0; trial < 10; ++trial) {
        events.reset();
        // Taken before the tone is played, so the cost of asking for the tone counts in both
        // start_ms and first_ms.
        const auto press = Clock::now();
        if (tone_on) murenta::play_feedback_sound(tone_on, true);  // as the dictation start does
        auto started = recorder.start(events, name, false, 1.0f, 0.0077f);
        const auto returned = Clock::now();
        if (!started) {
            std::printf("%s: start failed: %s\n", label, started.error().c_str());
            return;
        }
        // Polling every 200 microseconds does not blur the figure, because the time is stamped
        // inside emit and not here. After 3 seconds from the press the trial goes on without a
        // buffer.
        while (!events.first() && Clock::now() - press < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (auto first = events.first()) {
            start_ms.push_back(ms_since(press, returned));
            first_ms.push_back(ms_since(press, *first));
        }
        const auto stopping = Clock::now();
        (void)recorder.stop();
        stop_ms.push_back(ms_since(stopping, Clock::now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(tone_on ? 200 : 50));
    }
    // front(), back() and the median need at least one value. start_ms is filled together with
    // first_ms, and stop_ms gets a value in every completed trial, so this one check covers all
    // three.
    if (first_ms.empty()) {
        std::printf("%s: no buffer arrived\n", label);
        return;
    }
    std::sort(start_ms.begin(), start_ms.end());
    std::sort(first_ms.begin(), first_ms.end());
    std::sort(stop_ms.begin(), stop_ms.end());
    // Needs a sorted, non-empty vector. With an even count it takes the upper of the two middle
    // values: for ten runs, v[5], the sixth smallest.
    const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf("%-30s start() returns: median %6.1f ms | first buffer: min %6.1f  median %6.1f  max %6.1f ms | stop(): median %6.1f ms (%zu runs)\n",
                label, median(start_ms), first_ms.front(), median(first_ms), first_ms.back(), median(stop_ms),
                first_ms.size());
}

// A tap of the shortcut: start, hold 50 to 100 ms, stop, whether or not a
// buffer has arrived by then. The stop must take no longer than the others.
void measure_short_press(murenta::Recorder& recorder, const std::optional<std::string>& name, const char* label) {
    FirstEventSink events;
    std::vector<double> stop_ms;
    int before_first_buffer = 0;
    for (int trial = 0; trial < 12; ++trial) {
        events.reset();
        auto started = recorder.start(events, name, false, 1.0f, 0.0077f);
        if (!started) {
            std::printf("%s: start failed: %s\n", label, started.error().c_str());
            return;
        }
        // Integer division spreads the holds over the range: trial 0 waits 50 ms, trial 1 waits 50
        // + 50 / 11 = 54 ms, and trial 11 waits 50 + 550 / 11 = 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + (trial * 50) / 11));
        // Has to be asked before stop(), as the count is of presses released with no event seen
        // yet.
        if (!events.first()) ++before_first_buffer;
        const auto stopping = Clock::now();
        (void)recorder.stop();
        stop_ms.push_back(ms_since(stopping, Clock::now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A failed start has returned by now, so there are twelve values and the median below is the
    // seventh smallest.
    std::sort(stop_ms.begin(), stop_ms.end());
    std::printf("%-30s held 50-100 ms, stop(): min %6.1f  median %6.1f  max %6.1f ms (%zu runs, %d before the first buffer)\n",
                label, stop_ms.front(), stop_ms[stop_ms.size() / 2], stop_ms.back(), stop_ms.size(),
                before_first_buffer);
}

}  // namespace

int main() {
    // An optional lets the constructor run inside the try block while the server lives on until
    // main returns. Being declared before devices, it is also destroyed after them.
    std::optional<murenta::testing::PrivatePulseServer> server;
    try {
        server.emplace();
    } catch (const std::exception& e) {
        std::printf("cannot start the private PulseAudio server: %s\n", e.what());
        return 1;
    }
    const auto before_init = Clock::now();
    // Comes after the server is up, so that PortAudio initialises with the private server already
    // there.
    auto devices = murenta::make_portaudio_audio_devices();
    std::printf("PortAudio initialisation (once, at program start): %.1f ms\n", ms_since(before_init, Clock::now()));
    {
        murenta::Recorder recorder(devices);
        measure(recorder, std::nullopt, "default input (idle monitor):");
        measure(recorder, std::string(murenta::testing::PrivatePulseServer::kSineDevice), "live source (sine):");
        // The same source as the line before, so the difference between the two rows is what the
        // start tone adds.
        measure(recorder, std::string(murenta::testing::PrivatePulseServer::kSineDevice), "live source + start tone:",
                devices);
        measure(recorder, std::string(murenta::testing::PrivatePulseServer::kMonitorDevice), "idle null-sink monitor:");
        measure_short_press(recorder, std::nullopt, "short press, default input:");
        measure_short_press(recorder, std::string(murenta::testing::PrivatePulseServer::kSineDevice),
                            "short press, live source:");
    }
    // The inner block has already destroyed the recorder, and the server is still running when
    // main gives up its hold on the devices here.
    devices.reset();
    return 0;
}
