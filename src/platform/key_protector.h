// Per-user protection of the cloud API keys stored in settings.json: a key is
// written as a marked text that only this user on this machine can open again.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace murenta {

// The mark that starts every protected key; a value without it is a key in
// clear from an older file.
inline constexpr std::string_view protected_key_mark = "murenta-protected:v1:";

class KeyProtector {
public:
    virtual ~KeyProtector() = default;

    // Any thread; called by save_settings with the Settings lock held. May block
    // on first use while the cipher library loads and the per-user secret is
    // fetched or created (a D-Bus round trip to the Secret Service, or a small
    // file read/write).
    // Returns the marked text, or a sentence that never contains the key.
    virtual Result<std::string> protect(std::string_view clear_key) = 0;

    // Any thread; called by load_settings before the settings are shared (no
    // lock held). May block like protect. Fails when the text was not made by
    // this user's secret (another user or machine) or is damaged; the failure
    // sentence never contains the key or the marked text.
    virtual Result<std::string> unprotect(std::string_view marked_text) = 0;

    // Pure, any thread: whether text carries the protected mark.
    virtual bool is_protected(std::string_view text) const { return text.starts_with(protected_key_mark); }
};

}  // namespace murenta
