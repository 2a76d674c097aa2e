/*
 * Polls the flags of one recording until it ends or asks to be stopped, then hands that stop over
 * once. The detached thread owns its copies of the watch and the callback, so the flags stay alive
 * after the caller returns.
 */
#include "vad/silence_watcher.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"

namespace murenta {

bool RecordingWatch::wants_stop() const {
    return recording && stop_requested && recording->load() && stop_requested->load();
}

void run_silence_watcher(const RecordingWatch& watch, const std::function<void()>& hand_stop,
                         std::chrono::milliseconds poll) {
    if (!watch.recording || !watch.stop_requested) return;
    for (;;) {
        std::this_thread::sleep_for(poll);
        // Comes before the request check: a recording that has already stopped ends the watcher
        // with no log line and no hand_stop call, even if a request is still set.
        if (!watch.recording->load()) return;
        if (!watch.stop_requested->load()) continue;
        const bool limit = watch.limit_reached && watch.limit_reached->load();
        log_line(limit ? "VAD: duração máxima atingida, parando gravação automaticamente"
                       : "VAD: silêncio detectado, parando gravação automaticamente");
        if (hand_stop) hand_stop();
        return;
    }
}

bool start_silence_watcher(RecordingWatch watch, std::function<void()> hand_stop) {
    try {
        std::thread([watch = std::move(watch), hand_stop = std::move(hand_stop)] {
            run_silence_watcher(watch, hand_stop);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace murenta
