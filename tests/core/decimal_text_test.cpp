// Fixed-decimal numbers and the system's error sentences, in whatever locale
// the suite runs under (it is also registered under pt_BR.UTF-8).
#include "core/decimal_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/os_error.h"

namespace murenta {
namespace {

// Whether a category of the process's locale is Brazilian Portuguese.
bool pt_br(int category) { return std::string(std::setlocale(category, nullptr)).starts_with("pt_BR"); }

bool registered_under_pt_br() {
    const char* all = std::getenv("LC_ALL");
    return all && std::string(all).starts_with("pt_BR");
}

TEST(DecimalText, RoundsTheExactBinaryValueTiesToEven) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.25, 1, "0.2"},   {0.75, 1, "0.8"},  {60.0, 1, "60.0"},   {0.0, 1, "0.0"},
        {-0.0, 1, "-0.0"},  {-2.25, 1, "-2.2"}, {2.5, 0, "2"},       {3.5, 0, "4"},
        {2.675, 2, "2.67"},  // the double is just below 2.675
        {static_cast<double>(3.71f), 2, "3.71"}, {1.0, 3, "1.000"}, {0.0005, 3, "0.001"},  // 0.0005 is above
        {1e20, 1, "100000000000000000000.0"},
        {std::numeric_limits<double>::infinity(), 1, "inf"}, {-std::numeric_limits<double>::infinity(), 2, "-inf"},
        {std::nan(""), 1, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_text(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
}

TEST(DecimalText, TheLargestDoubleFitsWithAllItsDigits) {
    const std::string text = decimal_text(std::numeric_limits<double>::max(), 1);
    EXPECT_EQ(text.size(), 309u + 2u);
    EXPECT_TRUE(text.starts_with("17976931348623157")) << text;
    EXPECT_TRUE(text.ends_with(".0")) << text;
    EXPECT_EQ(decimal_text(-std::numeric_limits<double>::max(), 30).size(), 1u + 309u + 1u + 30u);
}

// Under pt_BR.UTF-8 the C library's own formatting writes a comma; the program's
// numbers keep the point.
TEST(DecimalText, KeepsThePointWhereTheLocaleWritesAComma) {
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 3.7);
    if (registered_under_pt_br()) {
        ASSERT_TRUE(pt_br(LC_NUMERIC)) << "the pt_BR registration did not set the locale";
    }
    EXPECT_STREQ(printed, pt_br(LC_NUMERIC) ? "3,7" : "3.7");
    EXPECT_EQ(decimal_text(3.7, 1), "3.7");
    EXPECT_EQ(decimal_text(1234567.891, 2), "1234567.89");  // no grouping either
}

// The system's sentences come in the user's language, the number after them
// stays as it is.
TEST(OsErrorText, SpeaksTheLanguageOfTheLocale) {
    const struct {
        int error_number;
        const char* english;
        const char* portuguese;
    } cases[] = {
        {EISDIR, "Is a directory (os error 21)", "É um diretório (os error 21)"},
        {ENOTDIR, "Not a directory (os error 20)", "Não é um diretório (os error 20)"},
        {EEXIST, "File exists (os error 17)", "Arquivo existe (os error 17)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_error_text(c.error_number), pt_br(LC_MESSAGES) ? c.portuguese : c.english);
}

}  // namespace
}  // namespace murenta
