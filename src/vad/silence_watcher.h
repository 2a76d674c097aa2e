// The silence watcher of one dictation: a short-lived thread that notices when
// the capture chain asks for its recording to end (long silence after speech,
// or the length limit) and hands the stop to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace murenta {

// The two flags of one recording. Both belong to that recording alone: a
// later recording gets new ones, so a watcher can never act on it.
struct RecordingWatch {
    // Set while this recording runs; cleared by its stop.
    std::shared_ptr<const std::atomic<bool>> recording;
    // Set by the capture chain when this recording should end.
    std::shared_ptr<const std::atomic<bool>> stop_requested;
    // Set with stop_requested when the length limit, not silence, ended it.
    std::shared_ptr<const std::atomic<bool>> limit_reached;

    // True while this very recording runs and has asked to be stopped.
    bool wants_stop() const;
};

inline constexpr std::chrono::milliseconds kSilenceWatcherPoll{250};

// The watcher's body, on the calling thread: every `poll` it ends when its
// recording has stopped; once its recording asks for the stop, it logs
// "VAD: silêncio detectado, parando gravação automaticamente" (or, when the
// length limit asked, "VAD: duração máxima atingida, parando gravação
// automaticamente"), calls `hand_stop` once and ends. Takes no lock. `hand_stop` runs on this thread
// and should only post the stop to the thread that owns the Recorder; that
// stop should check RecordingWatch::wants_stop() (or Recorder::is_current)
// before it stops, because the user may have stopped and restarted meanwhile.
void run_silence_watcher(const RecordingWatch& watch, const std::function<void()>& hand_stop,
                         std::chrono::milliseconds poll = kSilenceWatcherPoll);

// Starts run_silence_watcher on a detached thread of its own. `hand_stop`
// must own everything it touches: the thread may outlive its caller. Returns
// false (and watches nothing) when the thread cannot be created.
bool start_silence_watcher(RecordingWatch watch, std::function<void()> hand_stop);

}  // namespace murenta
