#include "core/decimal_text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace murenta {

std::string decimal_text(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 30);
    // Room for the largest double's 309 integer digits, the sign, the point
    // and the decimals.
    char buffer[std::numeric_limits<double>::max_exponent10 + 40];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, written.ptr);
}

}  // namespace murenta
