/*
 * Checks the loop that watches a recording's shared flags and calls back when the recording should
 * stop. The tests set the flags, before the watcher starts or while it runs on another thread,
 * then look at the callback count and the logged line. Most run the loop directly with a 1 ms
 * interval, and the last goes through the detached start.
 */
#include "vad/silence_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

// Starts as a running recording with no stop asked for and no limit reached. A test can change a
// flag after watch(), and the watcher sees it.
struct Flags {
    std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> limit = std::make_shared<std::atomic<bool>>(false);
    RecordingWatch watch() const { return {recording, stop, limit}; }
};

TEST(SilenceWatcher, HandsTheStopOnceAndLogsWhatEndedTheRecording) {
    // Stop is set in both rounds, so the limit flag alone decides which message is logged.
    for (bool limit : {false, true}) {
        Flags flags;
        flags.limit->store(limit);
        flags.stop->store(true);
        int stops = 0;
        ::testing::internal::CaptureStdout();
        run_silence_watcher(flags.watch(), [&] { ++stops; }, 1ms);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  limit ? "[murenta] VAD: duração máxima atingida, parando gravação automaticamente\n"
                        : "[murenta] VAD: silêncio detectado, parando gravação automaticamente\n");
        EXPECT_EQ(stops, 1);
    }
}

TEST(SilenceWatcher, StoppedRecordingEndsWithoutAWord) {
    Flags flags;
    flags.recording->store(false);
    // Stop is set too, which shows that an ended recording wins over a pending request.
    flags.stop->store(true);
    int stops = 0;
    ::testing::internal::CaptureStdout();
    run_silence_watcher(flags.watch(), [&] { ++stops; }, 1ms);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stops, 0);
}

TEST(SilenceWatcher, KeepsPollingUntilItsRecordingAsksOrEnds) {
    Flags asks;
    std::atomic<int> stops{0};
    std::thread watcher([&] { run_silence_watcher(asks.watch(), [&] { ++stops; }, 1ms); });
    // Leaves time for many 1 ms polls, so a watcher that called back unasked would be noticed.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stops.load(), 0);
    asks.stop->store(true);
    watcher.join();
    EXPECT_EQ(stops, 1);

    Flags ends;
    std::thread quiet([&] { run_silence_watcher(ends.watch(), [&] { ++stops; }, 1ms); });
    std::this_thread::sleep_for(20ms);
    ends.recording->store(false);
    quiet.join();
    // The counter is shared with the first half, so a value still at 1 means the second watcher
    // never called back.
    EXPECT_EQ(stops, 1);
}

TEST(SilenceWatcher, WantsStopOnlyWhileItsRecordingRuns) {
    Flags flags;
    EXPECT_FALSE(flags.watch().wants_stop());
    flags.stop->store(true);
    EXPECT_TRUE(flags.watch().wants_stop());
    flags.recording->store(false);
    EXPECT_FALSE(flags.watch().wants_stop());
    // A default-made watch has no recording behind it and must still answer.
    EXPECT_FALSE(RecordingWatch{}.wants_stop());
}

TEST(SilenceWatcher, DetachedWatcherCallsBack) {
    Flags flags;
    flags.stop->store(true);
    // Owned jointly with the callback, because a detached watcher is not joined and may outlast
    // this test body.
    auto called = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(start_silence_watcher(flags.watch(), [called] { called->store(true); }));
    testing::eventually([&] { return called->load(); }, 10s, 5ms);
    EXPECT_TRUE(called->load());
}

}  // namespace
}  // namespace murenta
