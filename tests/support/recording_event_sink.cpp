/*
 * Copies each emitted event into a list under one mutex and gives readers copies too, so a test
 * can inspect a result while other threads go on emitting.
 */
#include "support/recording_event_sink.h"

namespace murenta::testing {

void RecordingEventSink::emit(std::string_view event, std::string payload_json) {
    std::lock_guard guard(lock_);
    events_.push_back({std::string(event), std::move(payload_json)});
}

std::vector<SentEvent> RecordingEventSink::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<SentEvent> RecordingEventSink::events_named(std::string_view name) const {
    std::lock_guard guard(lock_);
    std::vector<SentEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

}  // namespace murenta::testing
