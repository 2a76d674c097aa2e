// Events to the web interface: a name and a compact JSON payload, sent to every window.
#pragma once

#include <string>
#include <string_view>

namespace murenta {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Any thread, any lock held: never blocks and never calls back into the
    // caller. Events reach the pages on the main loop in the order emitted.
    // payload_json is compact JSON ("{\"level\":0.5}", "null", "\"text\"").
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Drops every event: for code paths that have no window to tell.
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

}  // namespace murenta
