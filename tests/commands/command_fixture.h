// An application on fakes of every platform service, with a real settings
// file and a real database in a temporary home, for driving commands.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_opener.h"
#include "platform/fake/fake_shell.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace murenta::testing {

class CommandFixture {
public:
    // `shortcuts` replaces the FakeGlobalShortcuts (then shortcuts() is
    // unusable); `shell` replaces the FakeShell (then shell() and events()
    // are).
    explicit CommandFixture(std::unique_ptr<GlobalShortcuts> shortcuts = nullptr, Shell* shell = nullptr);
    ~CommandFixture();

    // The reply as the page sees it: the JSON value, "error: <sentence>", or
    // "not found" when no command has the name.
    std::string call(std::string_view name, const std::string& args = "{}");

    App& app() { return *app_; }
    FakeShell& shell() { return shell_; }
    FakeAudioDevices& devices() { return *devices_; }
    FakeOpener& opener() { return *opener_; }
    FakeGlobalShortcuts& shortcuts() { return *shortcuts_; }
    FakeClipboard& clipboard() { return *clipboard_; }
    FakeWindowSystem& window_system() { return *window_system_; }
    ManualScheduler& scheduler() { return *scheduler_; }
    FakeHttpClient& http() { return *http_; }
    std::filesystem::path data_dir() const { return home_.path() / "data" / "com.murenta.app"; }
    // Events sent so far, as "name payload".
    std::vector<std::string> events() const;

private:
    TempDir home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
    FakeShell shell_;
    std::shared_ptr<FakeAudioDevices> devices_ = std::make_shared<FakeAudioDevices>();
    FakeOpener* opener_ = nullptr;
    FakeGlobalShortcuts* shortcuts_ = nullptr;
    FakeClipboard* clipboard_ = nullptr;
    FakeWindowSystem* window_system_ = nullptr;
    ManualScheduler* scheduler_ = nullptr;
    std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
    std::unique_ptr<App> app_;
};

}  // namespace murenta::testing
