// The tray's application logic against the null tray host: what build_tray
// asks for, and what each menu and icon event leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tray.h"
#include "platform/icons.h"
#include "platform/tray.h"

namespace murenta {
namespace {

using namespace std::string_literals;

// Counts what the tray asked the application to do.
struct ActionLog {
    int toggles = 0;
    int shows = 0;
    std::vector<int> exits;

    // The actions point back into this log, so it must outlive them and not be moved. Each call
    // returns a new set that feeds the same counters.
    TrayActions actions() {
        return TrayActions{
            [this] { ++toggles; },
            [this] { ++shows; },
            [this](int code) { exits.push_back(code); },
        };
    }
};

TEST(BuildTray, AsksForTheIconTooltipAndThreeEntriesInOrder) {
    NullTrayHost host;
    ActionLog log;
    ::testing::internal::CaptureStdout();
    auto built = build_tray(host, tray_icon_png(), log.actions());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(out, "[murenta] tray criado\n");

    // The null host keeps the specs it was asked to build, so a single entry also shows that
    // build_tray asked just once.
    ASSERT_EQ(host.built().size(), 1u);
    const TraySpec& spec = host.built()[0];
    EXPECT_EQ(spec.id, "main-tray");
    EXPECT_EQ(spec.tooltip, "Murenta");
    // A left click has to arrive as an icon event that shows the window, not open the menu.
    EXPECT_FALSE(spec.menu_on_left_click);
    const auto icon = tray_icon_png();
    // The icon is passed on as the same PNG bytes; decoding is left to the host.
    EXPECT_EQ(spec.icon_png, std::vector<unsigned char>(icon.begin(), icon.end()));

    ASSERT_EQ(spec.menu.size(), 3u);
    EXPECT_EQ(spec.menu[0].id, "show");
    EXPECT_EQ(spec.menu[0].label, "Abrir Murenta");
    EXPECT_EQ(spec.menu[1].id, "toggle_rec");
    EXPECT_EQ(spec.menu[1].label, "\U0001F399\uFE0F Iniciar grava\u00E7\u00E3o");
    EXPECT_EQ(spec.menu[2].id, "quit");
    EXPECT_EQ(spec.menu[2].label, "\u23FB Sair");
    // The sizes the labels must have in UTF-8: a lost variation selector or a
    // decomposed "ç" would change them.
    EXPECT_EQ(spec.menu[0].label.size(), 13u);
    // 4 bytes for the microphone, 3 for the variation selector and 1 space make 8, then 8 for
    // "Iniciar " and 10 for "gravação", whose ç and ã take two bytes each: 26. A decomposed ç
    // alone would make it 27.
    EXPECT_EQ(spec.menu[1].label.size(), 26u);
    // 3 bytes for the power symbol, 1 space and 4 letters.
    EXPECT_EQ(spec.menu[2].label.size(), 8u);
    EXPECT_EQ(spec.menu[1].label.substr(0, 8), "\xF0\x9F\x8E\x99\xEF\xB8\x8F "s);
}

TEST(BuildTray, HandlersAreBoundToTheActions) {
    NullTrayHost host;
    ActionLog log;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(build_tray(host, tray_icon_png(), log.actions()));
    ::testing::internal::GetCapturedStdout();

    host.choose_menu_entry("toggle_rec");
    host.choose_menu_entry("quit");
    // The "show" entry is not chosen in this test, so the one show counted below must come from
    // this click.
    host.send_icon_event({TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::up});
    EXPECT_EQ(log.toggles, 1);
    EXPECT_EQ(log.shows, 1);
    EXPECT_EQ(log.exits, std::vector<int>{0});
}

TEST(BuildTray, FailureReturnsTheHostTextAndLogsNothing) {
    NullTrayHost host;
    ActionLog log;
    // Makes the next build fail with this text, which has to come back unchanged through
    // build_tray.
    host.fail_next_build("Unrecognized image file format");
    ::testing::internal::CaptureStdout();
    auto built = build_tray(host, tray_icon_png(), log.actions());
    // Reading the output also ends the capture, so it comes before the ASSERT that may leave the
    // test.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Unrecognized image file format");
    EXPECT_TRUE(host.built().empty());
}

// An id and how often each action must run for it. The id is a std::string so that it can hold a
// NUL byte.
struct MenuCase {
    std::string id;
    int toggles;
    int shows;
    int exits;
};

TEST(TrayMenuEvent, ComparesTheWholeIdCaseSensitively) {
    // Beyond the three real ids these are near misses: other case, extra spaces, a prefix, a
    // longer word, the tray's own id and a label. "quit\0"s has five bytes; a comparison that
    // stops at the NUL would take it for "quit".
    const std::vector<MenuCase> cases = {
        {"toggle_rec", 1, 0, 0},
        {"show", 0, 1, 0},
        {"quit", 0, 0, 1},
        {"Quit", 0, 0, 0},
        {"QUIT", 0, 0, 0},
        {"Show", 0, 0, 0},
        {"Toggle_Rec", 0, 0, 0},
        {"toggle-rec", 0, 0, 0},
        {"show ", 0, 0, 0},
        {" quit", 0, 0, 0},
        {"quit\0"s, 0, 0, 0},
        {"showw", 0, 0, 0},
        {"sho", 0, 0, 0},
        {"", 0, 0, 0},
        {"main-tray", 0, 0, 0},
        {"Abrir Murenta", 0, 0, 0},
    };
    for (const MenuCase& c : cases) {
        // A new log for each case, so a count can't carry over from the one before.
        ActionLog log;
        on_tray_menu_event(log.actions(), TrayMenuEvent{c.id});
        EXPECT_EQ(log.toggles, c.toggles) << "id \"" << c.id << "\"";
        EXPECT_EQ(log.shows, c.shows) << "id \"" << c.id << "\"";
        // Has to stop the test on a mismatch, because exits[0] is read next when an exit is
        // expected.
        ASSERT_EQ(static_cast<int>(log.exits.size()), c.exits) << "id \"" << c.id << "\"";
        if (c.exits) {
            EXPECT_EQ(log.exits[0], 0);
        }
    }
}

struct IconCase {
    const char* what;
    TrayIconEvent event;
    bool shows;
};

TEST(TrayIconEvent, OnlyTheLeftButtonGoingUpShowsTheWindow) {
    using K = TrayIconEventKind;
    using B = TrayMouseButton;
    using S = TrayButtonState;
    // The pointer events carry the left button and the "up" state on purpose: a handler that
    // looked at those two and not at the kind would show the window for them.
    const std::vector<IconCase> cases = {
        {"left click released", {K::click, B::left, S::up}, true},
        {"left click pressed", {K::click, B::left, S::down}, false},
        {"right click released", {K::click, B::right, S::up}, false},
        {"right click pressed", {K::click, B::right, S::down}, false},
        {"middle click released", {K::click, B::middle, S::up}, false},
        {"middle click pressed", {K::click, B::middle, S::down}, false},
        {"left double click released", {K::double_click, B::left, S::up}, false},
        {"left double click pressed", {K::double_click, B::left, S::down}, false},
        {"right double click", {K::double_click, B::right, S::up}, false},
        {"pointer enters", {K::pointer_enter, B::left, S::up}, false},
        {"pointer moves", {K::pointer_move, B::left, S::up}, false},
        {"pointer leaves", {K::pointer_leave, B::left, S::up}, false},
    };
    for (const IconCase& c : cases) {
        ActionLog log;
        on_tray_icon_event(log.actions(), c.event);
        EXPECT_EQ(log.shows, c.shows ? 1 : 0) << c.what;
        EXPECT_EQ(log.toggles, 0) << c.what;
        EXPECT_TRUE(log.exits.empty()) << c.what;
    }
}

TEST(TrayIconEvent, ADoubleClickShowsOncePerRelease) {
    // What a desktop reports for a double click with the left button.
    using K = TrayIconEventKind;
    using B = TrayMouseButton;
    using S = TrayButtonState;
    // Only the second and fourth events are a left click going up, so two shows are expected. The
    // double_click events add none, not even the one with the button going up.
    const std::vector<TrayIconEvent> double_click = {
        {K::click, B::left, S::down},
        {K::click, B::left, S::up},
        {K::double_click, B::left, S::down},
        {K::click, B::left, S::up},
        {K::double_click, B::left, S::up},
    };
    ActionLog log;
    for (const TrayIconEvent& e : double_click) on_tray_icon_event(log.actions(), e);
    EXPECT_EQ(log.shows, 2);
}

// Sends each event that normally leads to an action, with no actions set. The test passes if the
// handlers check for an empty action before calling it and simply return.
TEST(TrayEvents, MissingActionsAreSkipped) {
    const TrayActions none{};
    on_tray_menu_event(none, TrayMenuEvent{"toggle_rec"});
    on_tray_menu_event(none, TrayMenuEvent{"show"});
    on_tray_menu_event(none, TrayMenuEvent{"quit"});
    on_tray_icon_event(none, {TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::up});
    SUCCEED();
}

}  // namespace
}  // namespace murenta
