/*
 * Builds an entire application for one test: home directories inside a temporary folder, fakes as
 * the platform services, and the recorder, speech engine, injection target, settings and database
 * that commands look up in its state. The environment is redirected before the application exists,
 * and the database is opened from the same data directory the application is given. Some fakes
 * move into the services and are watched through raw pointers, others are shared with the fixture.
 * After that, call() flattens the dispatcher's two-level reply into one string.
 */
#include "commands/command_fixture.h"

#include <cstdlib>

#include "audio/recorder.h"
#include "commands/dispatcher.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/tray.h"
#include "settings/settings.h"
#include "stt/engine.h"
#include "stt/models.h"
#include "shortcuts/dictation.h"

namespace murenta::testing {
namespace {

// A new fake, owned by the returned pointer, seen through `view`.
template <typename Fake>
std::unique_ptr<Fake> keep(Fake*& view) {
    auto fake = std::make_unique<Fake>();
    // Moving the unique_ptr leaves the object where it is, so the view stays valid until the new
    // owner destroys it.
    view = fake.get();
    return fake;
}

}  // namespace

CommandFixture::CommandFixture(std::unique_ptr<GlobalShortcuts> shortcuts, Shell* shell) {
    // Nothing reaches the real home, whatever a command looks up.
    for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}}) {
        // Copied at once, because the setenv below may invalidate getenv's pointer. nullopt marks
        // a variable that was unset, which is not the same as empty.
        const char* old = std::getenv(name);
        saved_environment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        std::filesystem::create_directories(home_.path() / sub);
        ::setenv(name, (home_.path() / sub).c_str(), 1);
    }
    PlatformServices services;
    services.audio_devices = devices_;
    services.key_protector = std::make_unique<FakeKeyProtector>();
    services.tray_host = std::make_unique<NullTrayHost>();
    services.global_shortcuts = shortcuts ? std::move(shortcuts) : keep(shortcuts_);
    services.clipboard = keep(clipboard_);
    services.window_system = keep(window_system_);
    services.http_client = http_;
    services.scheduler = keep(scheduler_);
    services.opener = keep(opener_);
    shell_.add_window("main", true);
    shell_.add_window("overlay", false);
    app_ = std::make_unique<App>(shell ? *shell : shell_, std::move(services),
                                 [dir = data_dir()]() -> Result<std::filesystem::path> { return dir; });
    auto downloads = ModelDownloads::create(data_dir(), http_, app_->events());
    app_->toggle_recording_now = [app = app_.get()] { toggle_recording_now(*app); };
    app_->start_model_download = [downloads](std::string id) { downloads->start(std::move(id)); };
    auto& state = app_->state();
    state.manage(std::make_shared<Guarded<Recorder>>(devices_));
    state.manage(std::make_shared<Guarded<SttEngine>>());
    state.manage(std::make_shared<Guarded<InjectionTarget>>());
    state.manage(std::make_shared<Guarded<Settings>>());
    auto db = Db::open(data_dir());
    if (!db) throw std::runtime_error(db.error());
    state.manage(std::make_shared<Guarded<Db>>(std::move(*db)));
}

CommandFixture::~CommandFixture() {
    // The application goes while the variables still point into the temporary home, so nothing its
    // teardown looks up is the real one.
    app_.reset();
    for (const auto& [name, value] : saved_environment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::string CommandFixture::call(std::string_view name, const std::string& args) {
    auto reply = dispatch_command(*app_, name, args);
    // The outer level must be tested first: it is empty for an unknown name, and then there is no
    // inner result to read.
    if (!reply) return "not found";
    if (!*reply) return "error: " + reply->error();
    return reply->value();
}

std::vector<std::string> CommandFixture::events() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : shell_.events()) out.push_back(name + " " + payload);
    return out;
}

}  // namespace murenta::testing
