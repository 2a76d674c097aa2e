/*
 * Checks strict UTF-8 validation, and decoding that steps through a text by byte position.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace murenta {
namespace {

TEST(Utf8, ValidityIsStrict) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"ação ♪ 👍", true},
        {"", true},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x99", false},          // cut short
        {"\x80", false},              // lone continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, IllFormedSubpartsAndScalars) {
    std::size_t bad = 0;
    EXPECT_EQ(utf8_sequence_length("\xE2\x99\xAA", 0), 3u);
    // Length 0 reports an ill-formed sequence, and bad then receives how many bytes form the
    // faulty unit.
    EXPECT_EQ(utf8_sequence_length("\xE2\x99x", 0, &bad), 0u);
    EXPECT_EQ(bad, 2u);  // the lead and its one fitting continuation are one unit
    // After F0 the second byte must be 90 to BF, so 80 does not fit and the lead stands alone.
    EXPECT_EQ(utf8_sequence_length("\xF0\x80", 0, &bad), 0u);
    EXPECT_EQ(bad, 1u);

    const std::string_view text = "a\xC3\xA7\xF0\x9F\x91\x8D\x80";
    std::size_t pos = 0;
    EXPECT_EQ(utf8_next_scalar(text, pos), U'a');
    EXPECT_EQ(utf8_next_scalar(text, pos), U'ç');
    EXPECT_EQ(utf8_next_scalar(text, pos), U'👍');
    EXPECT_EQ(pos, 7u);
    // The three scalars took 1 + 2 + 4 = 7 bytes. A failed decode leaves pos on the bad byte, so
    // the caller has to move on itself.
    EXPECT_EQ(utf8_next_scalar(text, pos), std::nullopt);
    EXPECT_EQ(pos, 7u);
}

}  // namespace
}  // namespace murenta
