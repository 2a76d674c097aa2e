// An EventSink that keeps every event, for tests that check what was sent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/event_sink.h"

namespace murenta::testing {

struct SentEvent {
    std::string name;
    std::string payload;
};

class RecordingEventSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override;

    std::vector<SentEvent> events() const;
    std::vector<SentEvent> events_named(std::string_view name) const;

private:
    mutable std::mutex lock_;
    std::vector<SentEvent> events_;
};

}  // namespace murenta::testing
