// The desktop clipboard, Unicode text only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace murenta {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Main thread. Replaces the clipboard's content with `utf8_text`; the
    // program keeps serving it to other applications until something else
    // takes the clipboard. Fails with the clipboard layer's sentence.
    virtual Result<void> set_text(std::string_view utf8_text) = 0;

    // Any thread. How many times other applications have fetched the text of
    // the last set_text; 0 right after it.
    virtual std::uint64_t fetches() const { return 0; }

    // How a wait for a fetch ended: fetch number `seen` + 1 came, asked for
    // by `reader` (the requestor window; 0 when unknown); none came in time;
    // or the text is no longer ours to serve (another set_text, or another
    // program took the clipboard, as clipboard managers do after every
    // change: what is read from then on, we cannot see).
    enum class Fetch { fetched, unread, taken };
    struct FetchSeen {
        Fetch outcome = Fetch::unread;
        WindowHandle reader = 0;
    };

    // Any thread but the main one, whose loop serves the fetches. Blocks
    // until the text of the last set_text has been fetched more than `seen`
    // times, at most `timeout`, or is taken.
    virtual FetchSeen wait_for_fetch(std::uint64_t, std::chrono::milliseconds) { return {}; }
};

class UnavailableClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view) override { return fail("área de transferência indisponível"); }
};

}  // namespace murenta
