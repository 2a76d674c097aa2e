// An Opener that keeps every path it is asked to open.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace murenta {

class FakeOpener final : public Opener {
public:
    Result<void> open_path(const std::filesystem::path& path) override;

    std::vector<std::filesystem::path> opened() const;
    void set_failure(std::optional<std::string> text);  // every open fails with it

private:
    mutable std::mutex lock_;
    std::vector<std::filesystem::path> opened_;
    std::optional<std::string> failure_;
};

}  // namespace murenta
