// set_shortcut against a global-shortcut service that refuses what the test says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "commands/command_fixture.h"
#include "platform/global_shortcuts.h"
#include "settings/settings.h"
#include "shortcuts/shortcuts.h"
#include "support/system_text.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Keeps the registered combinations; refuses the ones held "by another program".
class HeldElsewhere final : public GlobalShortcuts {
public:
    // The call is logged before the refusal check, so a refused attempt still shows up in calls. A
    // refused combination never enters registered, and the text given to fail is what the tests
    // expect to find inside the replies and warnings.
    Result<void> register_hotkey(const Hotkey& hotkey, ShortcutHandler handler) override {
        std::lock_guard guard(lock);
        calls.push_back("register " + hotkey.code);
        if (std::find(held.begin(), held.end(), hotkey) != held.end()) return fail("combinação ocupada");
        registered.emplace_back(hotkey, std::move(handler));
        return {};
    }
    // Logged even when nothing matches, which is why a first set_shortcut on a new fixture shows
    // "unregister Space" although no registration came before it. Erasing a combination that is
    // absent changes nothing.
    void unregister_hotkey(const Hotkey& hotkey) override {
        std::lock_guard guard(lock);
        calls.push_back("unregister " + hotkey.code);
        std::erase_if(registered, [&](const auto& entry) { return entry.first == hotkey; });
    }
    // Leaves no entry in calls, so the call lists in the tests speak only of single registrations
    // and removals.
    void unregister_all() override { registered.clear(); }

    std::mutex lock;
    // Compared as whole hotkeys, modifiers included: holding Ctrl+Alt+J does not refuse another
    // combination with KeyJ. Tests change it between calls to take a combination or free it.
    std::vector<Hotkey> held;
    // The handler is kept beside its hotkey so that a test can invoke it and play the part of a
    // key press.
    std::vector<std::pair<Hotkey, ShortcutHandler>> registered;
    // Holds the order of calls by key code alone; modifiers do not appear, so they have to be
    // checked through the replies or registered.
    std::vector<std::string> calls;
};

// The fixture takes ownership of the service, and the raw pointer is a borrowed view for looking
// inside it. It may be used only while fixture is alive.
struct ShortcutFixture {
    HeldElsewhere* service = nullptr;
    std::unique_ptr<testing::CommandFixture> fixture;
    ShortcutFixture() {
        auto owned = std::make_unique<HeldElsewhere>();
        // Must be read before the move below, since owned is null afterwards.
        service = owned.get();
        fixture = std::make_unique<testing::CommandFixture>(std::move(owned));
    }
};

TEST(SetShortcut, RegistersSavesAnnouncesAndReplies) {
    ShortcutFixture f;
    ::testing::internal::CaptureStdout();
    const std::string reply =
        f.fixture->call("set_shortcut", R"({"shortcut":{"ctrl":true,"alt":false,"shift":true,"key":"KeyK"}})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, "\"Ctrl+Shift+K\"");
    EXPECT_EQ(out, "[murenta] atalho alterado para: Ctrl+Shift+K\n");
    // The old combination is released before the new one is requested. The default Ctrl+Alt+Space
    // is the stored one here, hence Space.
    EXPECT_EQ(f.service->calls, (std::vector<std::string>{"unregister Space", "register KeyK"}));
    EXPECT_EQ(f.fixture->events(), std::vector<std::string>{"shortcut-changed \"Ctrl+Shift+K\""});
    // Despite its name, the command answers with the shortcut now stored, not the built-in
    // default.
    EXPECT_EQ(f.fixture->call("get_default_shortcut"), "\"Ctrl+Shift+K\"");
    EXPECT_TRUE(fs::exists(f.fixture->data_dir() / "settings.json"));

    // A press of the new combination reaches the shortcut handler.
    ASSERT_EQ(f.service->registered.size(), 1u);
    // Calling the kept handler stands in for the key press. Its event comes second, after
    // shortcut-changed, so it is found at index 1.
    f.service->registered[0].second(ShortcutState::pressed);
    EXPECT_EQ(f.fixture->events().at(1), "record-shortcut null");
}

TEST(SetShortcut, TheStoredShortcutIsRegisteredAgain) {
    ShortcutFixture f;
    ::testing::internal::CaptureStdout();
    // Fields left out take their defaults, Ctrl and Alt on and the key Space, so an empty object
    // names the shortcut already stored. It is not short-cut as a no-op: it is released,
    // registered and announced like any other.
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{}})"), "\"Ctrl+Alt+Space\"");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.service->calls, (std::vector<std::string>{"unregister Space", "register Space"}));
    EXPECT_EQ(f.fixture->events(), std::vector<std::string>{"shortcut-changed \"Ctrl+Alt+Space\""});
}

TEST(SetShortcut, ACombinationHeldElsewhereGivesTheOldOneBack) {
    ShortcutFixture f;
    f.service->held.push_back(Hotkey{true, true, false, false, "KeyJ"});
    // The shortcut may also come as an array of fields in order instead of an object; the two
    // leading trues are Ctrl and Alt, matching the held hotkey above.
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":[true,true,false,false,"KeyJ"]})"),
              "error: atalho em uso por outro aplicativo: combinação ocupada");
    // The third call is the way back: the old combination was already released when KeyJ was
    // refused, so it has to be registered again or the user would be left without one.
    EXPECT_EQ(f.service->calls, (std::vector<std::string>{"unregister Space", "register KeyJ", "register Space"}));
    ASSERT_EQ(f.service->registered.size(), 1u);
    EXPECT_EQ(f.service->registered[0].first.code, "Space");
    EXPECT_TRUE(f.fixture->events().empty());
    EXPECT_EQ(f.fixture->call("get_default_shortcut"), "\"Ctrl+Alt+Space\"");
    EXPECT_FALSE(fs::exists(f.fixture->data_dir() / "settings.json"));
}

TEST(SetShortcut, ChecksTheModifiersFirstThenTheKey) {
    ShortcutFixture f;
    // Both the modifiers and the key are wrong here, so the reply shows which check runs first.
    // The next call leaves the modifiers out, gets Ctrl and Alt by default, passes that check and
    // fails on the key.
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"ctrl":false,"alt":false,"key":""}})"),
              "error: o atalho precisa de pelo menos um modificador (Ctrl/Alt/Shift/Win)");
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":""}})"), "error: tecla inválida");
    // Both checks come before the service is touched, so a bad request cannot cost the user the
    // working shortcut.
    EXPECT_TRUE(f.service->calls.empty());
    // A key of blanks is no empty key; an unknown code registers Space but keeps its name.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"win":true,"ctrl":false,"alt":false,"key":" "}})"),
              "\"Win+ \"");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.service->calls.back(), "register Space");
}

TEST(SetShortcut, AFailedSaveKeepsTheNewShortcutWithoutAnnouncingIt) {
    ShortcutFixture f;
    fs::create_directories(f.fixture->data_dir() / "settings.json");
    // Registration succeeds and the save then fails. Unlike a refused registration, this is not
    // rolled back: F5 stays registered and stored, and only the event, which comes after the save,
    // is withheld.
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":"F5"}})"), "error: " + testing::system_error_text(EISDIR));
    ASSERT_EQ(f.service->registered.size(), 1u);
    EXPECT_EQ(f.service->registered[0].first.code, "F5");
    EXPECT_EQ(f.fixture->call("get_default_shortcut"), "\"Ctrl+Alt+F5\"");
    EXPECT_TRUE(f.fixture->events().empty());
}

// Writes straight into the shared settings, past the checks, the registration, the save and the
// event of set_shortcut. That is the only way here to get a shortcut without a modifier into
// place.
void store_shortcut(testing::CommandFixture& fixture, ShortcutSetting shortcut) {
    fixture.app().state().get<Settings>()->lock()->shortcut = std::move(shortcut);
}

// Ctrl and Alt must be switched off by name, because a default ShortcutSetting has them on.
const ShortcutSetting kBareF9{.ctrl = false, .alt = false, .shift = false, .win = false, .key = "F9"};

// A bare key edited into settings.json by hand is refused at start-up; a
// failed change must not take it for the whole desktop either.
TEST(SetShortcut, AFailedChangeDoesNotRegisterAHandEditedBareKeyAgain) {
    ShortcutFixture f;
    store_shortcut(*f.fixture, kBareF9);
    f.service->held.push_back(Hotkey{true, true, false, false, "KeyJ"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":"KeyJ"}})"),
              "error: atalho em uso por outro aplicativo: combinação ocupada");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Compare the rollback with Space, which has a third call. Here the old key is released, KeyJ
    // is refused, and F9 is not offered again because it has no modifier.
    EXPECT_EQ(f.service->calls, (std::vector<std::string>{"unregister F9", "register KeyJ"}));
    EXPECT_TRUE(f.service->registered.empty());
    EXPECT_EQ(out, "[murenta] ATENÇÃO: atalho global F9 não foi registrado de novo (um atalho sem modificador não é "
                   "registrado). O app fica sem o atalho — troque em Configurações.\n");
    EXPECT_TRUE(f.fixture->events().empty());
}

// Each case gets its own fixture, so calls, events and registrations start empty. Only the free
// case is silent towards the page; both failures send shortcut-changed with the saved shortcut,
// though nothing was registered.
TEST(RegisterSavedShortcut, RegistersOrSaysWhyNot) {
    struct Case {
        const char* name;
        ShortcutSetting saved;
        bool held;
        std::vector<std::string> calls;
        std::string log;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {"free", ShortcutSetting{}, false, {"register Space"},
         "[murenta] atalho global registrado: Ctrl+Alt+Space\n", {}},
        {"held elsewhere", ShortcutSetting{}, true, {"register Space"},
         "[murenta] ATENÇÃO: atalho global Ctrl+Alt+Space já está em uso (combinação ocupada). O app abrirá sem o "
         "atalho — troque em Configurações.\n",
         {"shortcut-changed \"Ctrl+Alt+Space\""}},
        // Not "in use": it was never offered to the service.
        {"no modifier", kBareF9, false, {},
         "[murenta] ATENÇÃO: atalho global F9 não tem modificador e não foi registrado, para não tomar a tecla dos "
         "outros programas. O app abrirá sem o atalho — troque em Configurações.\n",
         {"shortcut-changed \"F9\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutFixture f;
        store_shortcut(*f.fixture, c.saved);
        // The same conversion from setting to hotkey is used to fill held, so that the refusal
        // compares equal fields.
        if (c.held) f.service->held.push_back(shortcut_from_setting(c.saved));
        ::testing::internal::CaptureStdout();
        // True even when the shortcut was refused or skipped: the result does not say whether a
        // shortcut is active, which has to be read from the log, the event or the warning.
        EXPECT_TRUE(register_saved_shortcut(f.fixture->app()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log);
        EXPECT_EQ(f.service->calls, c.calls);
        // The condition groups as (empty or held), so one registration is expected only in the
        // free case: the held one was offered and refused, the bare key never offered.
        EXPECT_EQ(f.service->registered.size(), c.calls.empty() || c.held ? 0u : 1u);
        EXPECT_EQ(f.fixture->events(), c.events);
    }
}

// The page learns from get_shortcut_warning what the log says while no
// shortcut is registered: after a refusal at start-up, after a refused change
// whose old shortcut could not come back, and no more once one registers.
TEST(ShortcutWarning, LastsUntilAShortcutRegisters) {
    ShortcutFixture f;
    // No registration has been tried yet, so there is no shortcut and still no warning; it is an
    // attempt that sets one.
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"), "null");
    const Hotkey space{true, true, false, false, "Space"};
    const Hotkey j{true, true, false, false, "KeyJ"};
    f.service->held = {space, j};
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(register_saved_shortcut(f.fixture->app()));
    // The warning is the log sentence without its "[murenta] ATENÇÃO: " prefix and line end, given
    // as a JSON string.
    const std::string started = "\"atalho global Ctrl+Alt+Space já está em uso (combinação ocupada). O app abrirá sem "
                                "o atalho — troque em Configurações.\"";
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"), started);

    // Refused, and the old one still held elsewhere.
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":"KeyJ"}})"),
              "error: atalho em uso por outro aplicativo: combinação ocupada");
    // The later failure replaces the start-up sentence. The reason in brackets is now that of the
    // old shortcut's failed return, not of the refused KeyJ.
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"),
              "\"atalho global Ctrl+Alt+Space não foi registrado de novo (combinação ocupada). O app fica sem o atalho "
              "— troque em Configurações.\"");
    // Refused, but the old one free again: it is back, and so is the quiet.
    f.service->held = {j};
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":"KeyJ"}})"),
              "error: atalho em uso por outro aplicativo: combinação ocupada");
    // The reply to set_shortcut is the same error as before, but the rollback succeeded, and that
    // alone clears the warning.
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"), "null");

    // Brings the warning back through the start-up path, so that the last step shows a successful
    // change clearing it too, not just a rollback.
    f.service->held = {space};
    (void)register_saved_shortcut(f.fixture->app());
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"), started);
    EXPECT_EQ(f.fixture->call("set_shortcut", R"({"shortcut":{"key":"KeyK"}})"), "\"Ctrl+Alt+K\"");
    EXPECT_EQ(f.fixture->call("get_shortcut_warning"), "null");
    (void)::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace murenta
