// The desktop clipboard, Unicode text only.
#pragma once

#include <string_view>

#include "core/result.h"

namespace murenta {

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Main thread. Replaces the clipboard's content with `utf8_text`; the
    // program keeps serving it to other applications until something else
    // takes the clipboard. Fails with the clipboard layer's sentence.
    virtual Result<void> set_text(std::string_view utf8_text) = 0;
};

class UnavailableClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view) override { return fail("área de transferência indisponível"); }
};

}  // namespace murenta
