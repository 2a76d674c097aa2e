// The stop of a real recording through PortAudio and a private PulseAudio
// server: a short press stops at once, even before the host's first buffer,
// keeps every sample that was delivered, and no callback runs afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/pulse_server.h"
#include "audio/recorder.h"
#include "platform/linux/portaudio_audio_device.h"
#include "support/patience.h"
#include "support/recording_event_sink.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseServer;

// Passes everything to the real layer and counts the frames that the stream
// hands to the recorder's callback, once armed.
class CountingDevices final : public AudioDevices {
public:
    explicit CountingDevices(std::shared_ptr<AudioDevices> real) : real_(std::move(real)) {}

    Result<std::vector<InputDevice>> list_input_devices() override { return real_->list_input_devices(); }
    std::optional<InputDevice> default_input_device() override { return real_->default_input_device(); }
    Result<StreamConfig> default_input_config(const InputDevice& device) override {
        auto config = real_->default_input_config(device);
        if (config) channels_ = config->channels, rate_ = config->sample_rate;
        return config;
    }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                            CaptureCallback on_data,
                                                            StreamErrorCallback on_error) override {
        auto counted = [this, on_data = std::move(on_data)](const void* data, std::size_t count) {
            in_callback_.store(true);
            if (armed_.load()) values_.fetch_add(count);
            ++calls_;
            on_data(data, count);
            in_callback_.store(false);
        };
        return real_->build_input_stream(device, config, std::move(counted), std::move(on_error));
    }
    Result<std::unique_ptr<OutputStream>> open_default_output() override { return real_->open_default_output(); }

    void arm() {
        values_ = 0;
        calls_ = 0;
        armed_ = true;
    }
    std::size_t frames() const { return values_.load() / channels_; }
    std::size_t calls() const { return calls_.load(); }
    bool in_callback() const { return in_callback_.load(); }
    std::uint32_t rate() const { return rate_; }

private:
    std::shared_ptr<AudioDevices> real_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> in_callback_{false};
    std::atomic<std::size_t> values_{0};
    std::atomic<std::size_t> calls_{0};
    std::size_t channels_ = 1;
    std::uint32_t rate_ = 16000;
};

class RealStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<PrivatePulseServer>();
        devices = std::make_shared<CountingDevices>(make_portaudio_audio_devices());
    }
    void TearDown() override {
        devices.reset();
        server.reset();
    }

    std::unique_ptr<PrivatePulseServer> server;
    std::shared_ptr<CountingDevices> devices;
};

// A stop before the host's first buffer must not wait for it (it once did,
// for 1.3-1.9 s, while presses of the shortcut were lost behind it). The
// sink is suspended, so its monitor delivers nothing at all until it is
// resumed: however slow the machine, every stop here comes first.
TEST_F(RealStopTest, StopBeforeTheFirstBufferDoesNotWaitForIt) {
    ASSERT_EQ(server->run("pactl suspend-sink murenta_sink 1"), 0);
    Recorder recorder(devices);
    for (const auto hold : {0ms, 50ms, 100ms}) {
        SCOPED_TRACE(hold.count());
        testing::RecordingEventSink events;
        ASSERT_TRUE(recorder.start(events, std::string(PrivatePulseServer::kMonitorDevice), false, 1.0f, 0.008f));
        std::this_thread::sleep_for(hold);
        ASSERT_TRUE(events.events_named("audio-level").empty()) << "the suspended monitor delivered";
        // A stop that waits for the first buffer would wait for ever: past
        // the guard, the sink resumes so that it can end.
        auto stopping = std::async(std::launch::async, [&] { return recorder.stop(); });
        const bool waited = stopping.wait_for(testing::patient(10s)) != std::future_status::ready;
        if (waited) {
            ASSERT_EQ(server->run("pactl suspend-sink murenta_sink 0"), 0);
        }
        auto info = stopping.get();
        ASSERT_FALSE(waited) << "the stop waited for the host's first buffer";
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(devices->calls(), 0u) << "a buffer reached the recorder";
        EXPECT_TRUE(events.events_named("audio-level").empty());
        EXPECT_EQ(info->samples, 0u);
        EXPECT_EQ(recorder.last_recording()->size(), 0u);
    }
}

// Whatever the stream handed over before the stop is in the recording, and
// nothing is handed over after it: presses from a tap to a short sentence.
TEST_F(RealStopTest, FastStopKeepsEveryDeliveredSampleAndNoCallbackFollows) {
    Recorder recorder(devices);
    for (const auto hold : {20ms, 60ms, 100ms, 400ms}) {
        SCOPED_TRACE(hold.count());
        testing::RecordingEventSink events;
        devices->arm();
        ASSERT_TRUE(recorder.start(events, std::string(PrivatePulseServer::kSineDevice), false, 1.0f, 0.008f));
        // Frames that reached the callback before start() returned may be
        // discarded by it; every later one must be kept.
        const std::size_t frames_at_start = devices->frames();
        std::this_thread::sleep_for(hold);
        // The longer presses hold on until the source has delivered (later
        // on a loaded machine): their stop must keep it.
        if (hold >= 100ms)
            testing::eventually([&] { return devices->frames() > frames_at_start; }, 10s, 5ms);
        auto info = recorder.stop();
        ASSERT_TRUE(info) << info.error();
        EXPECT_FALSE(devices->in_callback());
        const std::size_t calls_at_stop = devices->calls();
        const double to_16k = 16000.0 / devices->rate();
        const double all = static_cast<double>(devices->frames()) * to_16k;
        const double kept_at_least = static_cast<double>(devices->frames() - frames_at_start) * to_16k;
        EXPECT_GE(static_cast<double>(info->samples), kept_at_least - 2.0);
        EXPECT_LE(static_cast<double>(info->samples), all + 2.0);
        EXPECT_EQ(recorder.last_recording()->size(), info->samples);
        if (hold >= 100ms) {
            EXPECT_GT(info->samples, 0u) << "the live source delivered nothing";
        }
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(devices->calls(), calls_at_stop) << "a callback ran after the stop";
    }
}

// A storm of taps on the shortcut: every start and every stop succeeds, and
// the next real recording runs and hears audio. (The sine source hands a new
// stream its backlog in large blocks, so its length is not the wall time.)
TEST_F(RealStopTest, StormOfShortStartStopPairsAllWork) {
    Recorder recorder(devices);
    for (int press = 0; press < 30; ++press) {
        SCOPED_TRACE(press);
        testing::RecordingEventSink events;
        const auto device = press % 2 ? std::optional<std::string>(PrivatePulseServer::kSineDevice) : std::nullopt;
        auto started = recorder.start(events, device, false, 1.0f, 0.008f);
        ASSERT_TRUE(started) << started.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(press % 7 * 10));
        auto stopped = recorder.stop();
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_FALSE(recorder.is_recording());
    }
    testing::RecordingEventSink events;
    ASSERT_TRUE(recorder.start(events, std::string(PrivatePulseServer::kSineDevice), false, 1.0f, 0.008f));
    std::this_thread::sleep_for(500ms);
    testing::eventually([&] { return recorder.recorded_samples() > 4800; }, 10s, 5ms);  // 0.3 s heard
    auto info = recorder.stop();
    ASSERT_TRUE(info) << info.error();
    EXPECT_GT(info->duration_secs, 0.3f);
    EXPECT_FALSE(recorder.is_recording());
}

}  // namespace
}  // namespace murenta
