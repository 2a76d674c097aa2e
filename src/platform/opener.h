// Opening a file or folder with the desktop's default handler. Real back end:
// GIO (linux/gio_opener.h); a recording fake for tests (fake/fake_opener.h).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murenta {

class Opener {
public:
    virtual ~Opener() = default;

    // Main thread. Hands the absolute `path` to the handler that the desktop
    // associates with it (a file manager for a folder). Never builds a
    // command line. Returns once the handler was asked, not when it opened;
    // fails with the desktop's text when no handler can be started.
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
};

// Opens nothing and reports success: for runs without a desktop.
class NullOpener final : public Opener {
public:
    Result<void> open_path(const std::filesystem::path&) override { return {}; }
};

}  // namespace murenta
