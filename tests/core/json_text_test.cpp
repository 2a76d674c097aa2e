/*
 * Compares the exact text made for JSON numbers and strings with expected literals, since one
 * numeric value can be written in several ways.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murenta {
namespace {

// A float widened to double prints the double's digits: 0.85f gives 0.8500000238418579 here but
// 0.85 in the 32-bit function.
TEST(NumberText, SixtyFourBitValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {4.0, "4.0"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {static_cast<double>(0.85f), "0.8500000238418579"},
        {static_cast<double>(0.05f), "0.05000000074505806"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},    // exponent -5: still plain
        {0.000001, "1e-6"},      // exponent -6: exponent form
        {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e+16"},
        {1e16, "1e+16"},
        {static_cast<double>(1e-7f), "1.0000000116860974e-7"},
        {123.456, "123.456"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text_f64(c.value), c.text) << c.value;
}

// The limits of plain form differ from the 64-bit ones: 1e12 is plain and 1e13 is not. JSON has no
// infinity or NaN, so both become null.
TEST(NumberText, ThirtyTwoBitValues) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.85f, "0.85"},
        {1.0f, "1.0"},
        {4.0f, "4.0"},
        {-0.0f, "-0.0"},
        {0.000001f, "0.000001"},  // exponent -6: plain for 32-bit
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text_f32(c.value), c.text) << c.value;
}

TEST(JsonString, Escapes) {
    EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json_string("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json_string(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
    // 0x7f lies above the control range that ends at 0x1f, so it goes out raw, as do UTF-8 bytes.
    EXPECT_EQ(json_string("\x7f"), "\"\x7f\"");
    EXPECT_EQ(json_string("Olá ação"), "\"Olá ação\"");
    EXPECT_EQ(json_string(""), "\"\"");
}

}  // namespace
}  // namespace murenta
