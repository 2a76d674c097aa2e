// One dictation from start to end: the start (target window, tone, Recorder,
// overlay, silence watcher), the stop (Recorder, tone, the job for the
// pipeline), and the pipeline on a pool thread (trim, model, transcription
// in the cloud or locally, substitutions, paste, history, events).
//
// None of these report to the caller: each logs its own failures and shows
// them on the overlay.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/ordered_turns.h"
#include "platform/window_system.h"
#include "settings/settings.h"

namespace murenta {

// What a stopped dictation hands to the pipeline; owned by the pipeline task.
struct DictationJob {
    App& app;
    std::vector<float> samples;  // the whole recording, 16 kHz mono; empty when none
    float threshold = 0.0f;      // voice threshold for trimming, from vadSensitivity at the stop
    float duration_secs = 0.0f;  // of the whole recording, untrimmed
    bool had_speech = false;     // the live detector heard at least min_speech_ms
    // The window that had the focus when this dictation started: its text
    // goes there, whatever later dictations captured meanwhile.
    WindowHandle target = 0;
    // The generation of its "transcribing" show: a hide of its own leaves a
    // later dictation's overlay shown.
    std::uint64_t overlay_shown = 0;
    // Its place among the dictations for the same window, taken at the stop:
    // its text is pasted and saved after theirs. Ends with the job, so one
    // that ends without text lets the next go at once.
    OrderedTurns::Turn turn;
};

// How long a ready text waits for an earlier dictation of the same window
// that has no text yet, from the moment its own text is ready: about a
// normal cloud answer. Past it the text goes ahead, so a hung call holds up
// no later text for longer.
inline constexpr std::chrono::milliseconds kEarlierTextWait{4000};

// Main thread. Stores the focused window as the paste target (and, once the
// Recorder has started, as the target of this recording), plays the
// start tone, starts the Recorder on the default input and shows
// "listening"; a failed start is logged and shows "error" for 1400 ms.
void begin_recording(App& app);

// Main thread, or the shortcut's watching thread for a push-to-talk release.
// Stops the Recorder (nothing at all happens when nothing records), plays the
// stop tone, emits "recording-stopped", shows "transcribing" and hands the
// job to the pool. The samples, the live voice state and the recording's
// target window are taken in the same Recorder hold as the stop, so a start
// in between cannot replace them.
void stop_and_transcribe(App& app);

// Main thread. Starts a dictation when the Recorder has no stream (a running
// microphone test counts as one), otherwise stops it.
void toggle_recording_now(App& app);

// Main thread: the silence watcher's stop, posted there.
void run_stop_on_main(App& app);

// A pool thread; blocks for the whole transcription, and once its text is
// ready until the earlier dictations for the same window have pasted and
// saved theirs; for one still being recognised at most kEarlierTextWait.
// Dictations for other windows hold it up only for the paste under way.
// Reports every outcome through log lines, events and the overlay.
void process_recording(DictationJob job);

// Any thread, no lock held. Marks the snapshot's active key as failing with
// `error` and writes settings.json (a write error is ignored).
void mark_cloud_key(App& app, const CloudSttSettings& snapshot, std::string_view error);

}  // namespace murenta
