/*
 * Records paths and answers with the failure currently set, under one lock, so the test and the
 * code using it may run on different threads.
 */
#include "platform/fake/fake_opener.h"

namespace murenta {

Result<void> FakeOpener::open_path(const std::filesystem::path& path) {
    std::lock_guard guard(lock_);
    // Kept before the failure check, so failed opens appear in opened() too.
    opened_.push_back(path);
    if (failure_) return fail(*failure_);
    return {};
}

std::vector<std::filesystem::path> FakeOpener::opened() const {
    std::lock_guard guard(lock_);
    return opened_;
}

void FakeOpener::set_failure(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    failure_ = std::move(text);
}

}  // namespace murenta
