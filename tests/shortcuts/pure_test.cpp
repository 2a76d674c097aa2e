// The pure pieces of the dictation control: the key-name table, the text
// substitutions, the dictionary prompt and the overlay's place on its monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "shortcuts/dictionary_prompt.h"
#include "shortcuts/overlay.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/substitutions.h"

namespace murenta {
namespace {

// A name that cannot be used as written falls back within its family instead of failing. Whatever
// follows Key without being a capital letter gives KeyA, Digit without a digit gives Digit0, F
// with an unreadable number or one outside 1 to 24 gives F9, and the rest gives Space. Only the
// first character after Key or Digit counts, so KeyZebra is KeyZ and Digit99 is Digit9. The two
// ten-digit F names sit on both sides of the 32-bit limit, so a number that wraps round must not
// pass as a small one.
TEST(ShortcutFromSetting, MapsKeyNamesByTheTable) {
    const struct {
        const char* key;
        const char* code;
    } cases[] = {
        {"KeyQ", "KeyQ"},       {"keyq", "KeyA"},      {"Key", "KeyA"},       {"KeyA", "KeyA"},
        {"KeyZebra", "KeyZ"},   {"Key1", "KeyA"},      {"F12", "F12"},        {"F+7", "F7"},
        {"F007", "F7"},         {"F24", "F24"},        {"F0", "F9"},          {"F25", "F9"},
        {"F1x", "F9"},          {"F", "F9"},           {"F+", "F9"},          {"F4294967296", "F9"},
        {"F4294967295", "F9"},  {"Digit7", "Digit7"},  {"Digit", "Digit0"},   {"DigitX", "Digit0"},
        {"Digit0", "Digit0"},   {"Digit99", "Digit9"}, {"tab", "Space"},      {"Escape", "Space"},
        {"", "Space"},          {"Tab", "Tab"},        {"Backquote", "Backquote"}, {"ArrowUp", "ArrowUp"},
        {"PageDown", "PageDown"}, {"Quote", "Quote"},  {"Semicolon", "Semicolon"}, {"Enter", "Enter"},
    };
    for (const auto& c : cases) {
        // A fresh setting for each row keeps the modifier flags at their defaults, so only the key
        // name varies.
        ShortcutSetting setting;
        setting.key = c.key;
        EXPECT_EQ(shortcut_from_setting(setting).code, c.code) << "key " << c.key;
    }
}

// These names must come back unchanged. One that dropped out of the table would turn into the
// Space fallback, which the mapping table above would not show for most of them.
TEST(ShortcutFromSetting, EveryExactNameIsKept) {
    for (const char* name : {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus",
                             "Period", "Quote", "Semicolon", "Slash", "Backspace", "Enter", "Space", "Tab", "Delete",
                             "End", "Home", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp"}) {
        ShortcutSetting setting;
        setting.key = name;
        EXPECT_EQ(shortcut_from_setting(setting).code, name);
    }
}

// The first two settings are complements of each other, ctrl and alt against shift and win, so a
// flag that is stuck or ignored fails in one of them.
TEST(ShortcutFromSetting, TakesTheModifiersFromTheFlags) {
    ShortcutSetting setting{.ctrl = true, .alt = true, .shift = false, .win = false, .key = "KeyQ"};
    // Hotkey is filled by position: ctrl, alt, shift, win, then the code. The parentheses round it
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(shortcut_from_setting(setting), (Hotkey{true, true, false, false, "KeyQ"}));
    setting = ShortcutSetting{.ctrl = false, .alt = false, .shift = true, .win = true, .key = "F5"};
    EXPECT_EQ(shortcut_from_setting(setting), (Hotkey{false, false, true, true, "F5"}));
    setting = ShortcutSetting{.ctrl = false, .alt = false, .shift = false, .win = false, .key = "KeyB"};
    EXPECT_FALSE(shortcut_from_setting(setting).has_modifier());
}

// The vector parameter gives the braced lists at the call sites a concrete type to become.
std::string substitute(std::string_view text, std::vector<Substitution> pairs) { return apply_substitutions(text, pairs); }

// The rows fix these rules. Matching ignores case and word boundaries, runs left to right without
// overlap, and does not look again at text the same pair has just inserted, so a with a to aa ends
// as aa. Pairs run in list order, each on the result of the one before: a to b, then b to c gives
// c, while the reverse order gives b. A pair with a blank or empty side is skipped, and a no-break
// space counts as blank, but blanks around a word belong to the match.
TEST(ApplySubstitutions, FollowsTheRulesOfTheList) {
    const struct {
        const char* text;
        std::vector<Substitution> pairs;
        const char* result;
    } cases[] = {
        {"Olá MUNDO, mundo", {{"mundo", "World"}}, "Olá World, World"},
        {"aaaa", {{"aa", "X"}}, "XX"},
        {"aaa", {{"aa", "X"}}, "Xa"},
        {"a", {{"a", "aa"}}, "aa"},
        {"a", {{"a", "b"}, {"b", "c"}}, "c"},
        {"a", {{"b", "c"}, {"a", "b"}}, "b"},
        {"sim ok não", {{" ok ", "OK"}}, "simOKnão"},
        {"texto x", {{"x", " "}}, "texto x"},
        {"texto x", {{" ", "x"}}, "texto x"},
        {"texto\u00A0x", {{"x", "\u00A0\t"}}, "texto\u00A0x"},
        {"texto x", {{"", "y"}, {"x", ""}}, "texto x"},
        {"texto", {}, "texto"},
        {"", {{"a", "b"}}, ""},
        {"submundo", {{"mundo", "terra"}}, "subterra"},
        {"AÇÃO e ação", {{"ação", "feito"}}, "feito e feito"},
        {"ÉPOCA", {{"época", "Era"}}, "Era"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute(c.text, c.pairs), c.result) << "text " << c.text;
}

// Offsets found in the lower-cased copy cannot be used on the original, because one character may
// take a different number of bytes in each.
TEST(ApplySubstitutions, MapsMatchesBackWhereLowerCaseChangesTheLength) {
    // İ lower-cases to i + U+0307 (three bytes for two): the match is found in
    // the lower-cased text and replaced where it stands in the original.
    EXPECT_EQ(substitute("İabc", {{"ab", "X"}}), "İXc");
    // The first ab is at byte 4 of the lower-cased text but at byte 3 of the original, and the
    // second at 9 against 7. The difference grows with every İ, so a single fixed correction would
    // not do.
    EXPECT_EQ(substitute("xİabİab", {{"ab", "-"}}), "xİ-İ-");
    // The match begins on two code points that both come from one original letter, and that letter
    // is replaced once as a whole.
    EXPECT_EQ(substitute("İstanbul", {{"i̇stanbul", "Istambul"}}), "Istambul");
    // The Kelvin sign lower-cases to a one-byte k: the whole sign is replaced.
    const std::string kelvin = substitute("300 \u212A de calor", {{"k", "kelvin"}});
    EXPECT_EQ(kelvin, "300 kelvin de calor");
    // The sign takes three bytes in UTF-8. Replacing only one of them would leave stray
    // continuation bytes, which this check catches.
    EXPECT_TRUE(is_valid_utf8(kelvin));
    // In the lower-cased kka the match covers bytes 1 to 3, which are bytes 3 to 7 of the
    // original, so the first sign must survive intact.
    const std::string kelvin_inside = substitute("\u212A\u212Aa", {{"ka", "Z"}});
    EXPECT_EQ(kelvin_inside, "\u212AZ");
    EXPECT_TRUE(is_valid_utf8(kelvin_inside));
}

TEST(ApplySubstitutions, LowerCasesWithTheFinalSigma) {
    // ΟΔΟΣ at the end of a word lower-cases to οδος with a final sigma.
    EXPECT_EQ(substitute("ΟΔΟΣ", {{"οδος", "rua"}}), "rua");
    // The pattern ends in the ordinary sigma and the lower-cased text in the final one. They are
    // different characters, so nothing matches and the text keeps its capitals.
    EXPECT_EQ(substitute("ΟΔΟΣ", {{"οδοσ", "rua"}}), "ΟΔΟΣ");
    // The pattern is lower-cased by the same rule as the text, so a capital pattern still finds
    // its capital word.
    EXPECT_EQ(substitute("ΣΑΣ ok", {{"ΣΑΣ", "vocês"}}), "vocês ok");
}

// Words are joined with a comma and a blank, and a word that is empty, too long or holds a zero
// byte disappears together with its separator.
TEST(DictionaryPrompt, JoinsANormalDictionaryAsItIs) {
    using namespace std::string_literals;
    // This is the longest word still accepted. The row that adds one more w is a single byte over
    // the limit and loses the word.
    const std::string longest(kPromptWordBytes, 'w');
    const struct {
        std::vector<std::string> words;
        std::string prompt;
    } cases[] = {
        {{}, ""},
        {{"Murenta"}, "Murenta"},
        {{"Kubernetes", "Murenta", "ação", "São Paulo"}, "Kubernetes, Murenta, ação, São Paulo"},
        {{"a", longest, "b"}, "a, " + longest + ", b"},
        // Left out: what the model cannot use and a C string cannot carry.
        {{"a", longest + "w", "b"}, "a, b"},
        {{"a", "x\0y"s, "b"}, "a, b"},
        {{"", "a", ""}, "a"},
        {{std::string(10'000'000, 'z')}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dictionary_prompt_text(c.words), c.prompt) << c.words.size() << " words";
    }
}

// When the dictionary is too long, the prompt is its tail: words are dropped from the front,
// whole, until the rest fits in kPromptBytes.
TEST(DictionaryPrompt, KeepsTheWholeWordsAtTheEndThatFit) {
    std::vector<std::string> words;
    std::string joined;
    for (int i = 0; i < 10'000; ++i) {
        // Accented, so that a cut inside a word would also break its UTF-8.
        words.push_back("palavração" + std::to_string(i));
        // This builds the unbounded join, against which the prompt is compared as a suffix.
        joined += (joined.empty() ? "" : ", ") + words.back();
    }
    const std::string prompt = dictionary_prompt_text(words);
    // The subtractions below count on the prompt being shorter than the full join, so the test
    // stops here if it is not.
    ASSERT_LE(prompt.size(), kPromptBytes);
    ASSERT_TRUE(joined.ends_with(prompt));
    EXPECT_TRUE(prompt.starts_with("palavração")) << prompt.substr(0, 40);
    // The two bytes just before the kept part are a separator, which shows that the cut falls
    // between two words.
    EXPECT_EQ(joined.substr(joined.size() - prompt.size() - 2, 2), ", ");
    EXPECT_TRUE(is_valid_utf8(prompt));
    // The word before the kept ones would not have fitted.
    const std::size_t kept = static_cast<std::size_t>(std::count(prompt.begin(), prompt.end(), ',')) + 1;
    // The index picks the last dropped word, and the 2 is the separator it would have needed.
    // Together they must pass the bound, or the prompt was cut too early.
    EXPECT_GT(prompt.size() + 2 + words[words.size() - kept - 1].size(), kPromptBytes);
    EXPECT_GT(kept, 100u);

    // Exactly the bound is kept whole; one byte more drops the first word.
    std::vector<std::string> exact{std::string(kPromptWordBytes - 2, 'a')};
    // size follows the length of the joined text, separators included, so the last word can be
    // made to fill it exactly.
    std::size_t size = exact.back().size();
    while (size + 2 + kPromptWordBytes <= kPromptBytes) {
        exact.emplace_back(kPromptWordBytes, 'b');
        size += 2 + kPromptWordBytes;
    }
    // The loop ended because another full word would not fit, so this remainder is shorter than
    // kPromptWordBytes and is not refused for its own length.
    exact.emplace_back(kPromptBytes - size - 2, 'c');
    EXPECT_EQ(dictionary_prompt_text(exact).size(), kPromptBytes);
    EXPECT_TRUE(dictionary_prompt_text(exact).starts_with("aaa"));
    // The first word is now kPromptWordBytes - 1 long, still acceptable by itself, so only the
    // total bound can drop it.
    exact.front() += 'a';
    EXPECT_TRUE(dictionary_prompt_text(exact).starts_with("bbb"));
    // A word left out at the end does not hide the words before it.
    words.push_back(std::string(10'000'000, 'z'));
    EXPECT_EQ(dictionary_prompt_text(words), prompt);
}

// The overlay is centred across the monitor and ends 60 pixels above its bottom edge: on 1920 by
// 1080 with 320 by 150, x is (1920 - 320) / 2 = 800 and y is 1080 - 150 - 60 = 870. The monitor's
// own origin is added, so a screen to the left gives a negative x. Without a size, 320 by 150 is
// assumed. An overlay larger than the monitor is not clamped and may start outside it.
TEST(OverlayPosition, CentresTheOverlayAboveTheBottomEdge) {
    const struct {
        PhysicalRect monitor;
        std::optional<PhysicalSize> size;
        OverlayPosition expected;
    } cases[] = {
        {{0, 0, 1920, 1080}, PhysicalSize{320, 150}, {800, 870}},
        {{-1280, 0, 1280, 1024}, PhysicalSize{320, 150}, {-800, 814}},
        {{0, 0, 1366, 768}, PhysicalSize{320, 150}, {523, 558}},
        {{0, 0, 1920, 1080}, std::nullopt, {800, 870}},
        {{1920, 200, 2560, 1440}, PhysicalSize{640, 300}, {2880, 1280}},
        {{0, 0, 300, 100}, PhysicalSize{321, 150}, {-10, -110}},  // -21 / 2 truncates to -10
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_position(c.monitor, c.size), c.expected) << c.monitor.x << "," << c.monitor.width;
}

}  // namespace
}  // namespace murenta
