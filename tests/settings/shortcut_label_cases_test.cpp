// The native label against the table of cases that the interface's
// formatShortcut runs too, so the two never drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace murenta {
namespace {

TEST(ShortcutLabel, SharedCasesWithTheInterface) {
    std::ifstream file(SHORTCUT_LABEL_CASES);
    ASSERT_TRUE(file) << SHORTCUT_LABEL_CASES;
    const auto cases = nlohmann::json::parse(file);
    ASSERT_GT(cases.size(), 10u);
    for (const auto& c : cases) {
        ShortcutSetting shortcut;
        shortcut.ctrl = c.at("ctrl").get<bool>();
        shortcut.alt = c.at("alt").get<bool>();
        shortcut.shift = c.at("shift").get<bool>();
        shortcut.win = c.at("win").get<bool>();
        shortcut.key = c.at("key").get<std::string>();
        EXPECT_EQ(shortcut_label(shortcut), c.at("label").get<std::string>()) << c.dump();
    }
}

}  // namespace
}  // namespace murenta
