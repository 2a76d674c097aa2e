/*
 * Turns numbers and text into JSON tokens. A number goes from std::to_chars, which finds the
 * shortest digits that read back to the same value, to layout_number, which chooses between plain
 * and exponent form by the decimal exponent. Strings are copied in runs, broken only where a
 * character needs an escape.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace murenta {
namespace {

// Lays out the shortest digits of a finite, non-zero value. `scientific` is
// what std::to_chars gives in scientific form ("8.5e-01", "-1e+16").
std::string layout_number(std::string_view scientific, int plain_min_exp, int plain_max_exp) {
    std::string out;
    std::size_t pos = 0;
    if (scientific[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_pos; ++i)
        if (scientific[i] != '.') digits.push_back(scientific[i]);
    // atoi takes the sign and the leading zero, so "-01" gives -1 and "+16" gives 16. The copy
    // supplies the terminator that a string_view lacks.
    const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());

    if (exponent >= plain_min_exp && exponent <= plain_max_exp) {
        if (exponent < 0) {
            out.append("0.");
            // 0.001 has the digit "1" and exponent -3, so two zeros follow the point.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits);
        } else {
            const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            // 1500 arrives as "1.5e+03": digits "15", four integer places, so two zeros are added
            // and the result is "1500.0".
            if (digits.size() <= int_len) {
                out.append(digits);
                out.append(int_len - digits.size(), '0');
                out.append(".0");
            } else {
                // 12.75 has digits "1275" and exponent 1, so the point goes after the second
                // digit.
                out.append(digits, 0, int_len);
                out.push_back('.');
                out.append(digits, int_len, std::string::npos);
            }
        }
        return out;
    }
    // A single digit gets no point, and the exponent has a sign but no leading zero: "1e+16",
    // "1.5e-7".
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
    return out;
}

template <typename Float>
std::string number_text(Float value, int plain_min_exp, int plain_max_exp) {
    // Negative zero equals 0 as well, so only the sign bit can tell the two apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    return layout_number(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), plain_min_exp,
                         plain_max_exp);
}

}  // namespace

std::string number_text_f64(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return "null";
    // Both limits are still written plainly: 1e15 gives "1000000000000000.0", while 1e16 gives
    // "1e+16".
    return number_text(value, -5, 15);
}

std::string number_text_f32(float value) {
    if (!std::isfinite(value)) return "null";
    return number_text(value, -6, 12);
}

void append_json_string(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
        // characters; they are copied unchanged.
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(value.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                // Only control characters below 0x20 get here, so two hex digits after the zeros
                // are enough: 0x1B ends in "1b".
                out.append("\\u00");
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
        }
    }
    // The tail after the last escape, or the whole text if there was none.
    out.append(value.data() + plain, value.size() - plain);
    out.push_back('"');
}

}  // namespace murenta
