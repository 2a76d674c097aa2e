// In-memory KeyProtector for unit tests: the marked text is the mark, the
// protector's owner name and the key in hex, so a test can tell it apart from
// a clear key and simulate a file that came from another user.
#pragma once

#include <string>

#include "platform/key_protector.h"

namespace murenta::testing {

class FakeKeyProtector : public KeyProtector {
public:
    explicit FakeKeyProtector(std::string owner = "me") : owner_(std::move(owner)) {}

    Result<std::string> protect(std::string_view clear_key) override;
    // Fails for texts protected by another owner, or not in the fake's form.
    Result<std::string> unprotect(std::string_view marked_text) override;

    // When set, protect fails with this sentence (a store that cannot be reached).
    void fail_protect_with(std::string sentence) { protect_failure_ = std::move(sentence); }

    int protect_calls() const { return protect_calls_; }
    int unprotect_calls() const { return unprotect_calls_; }

private:
    std::string owner_;
    std::string protect_failure_;
    int protect_calls_ = 0;
    int unprotect_calls_ = 0;
};

}  // namespace murenta::testing
