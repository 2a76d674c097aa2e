// Byte-exact JSON text pieces shared by the settings file, command replies and
// event payloads. Pure functions: tests hit them directly.
#pragma once

#include <string>
#include <string_view>

namespace murenta {

// Shortest decimal text that reads back as the same 64-bit value: "0.0", "1.0",
// "0.8500000238418579", "1.5e+16", "1e-7". Plain form for exponents -5..15.
std::string number_text_f64(double value);

// The same rules for a 32-bit value's own shortest digits ("0.85"), plain form
// for exponents -6..12. Not-finite values have no JSON form: "null".
std::string number_text_f32(float value);

// Appends value as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other controls below 0x20 as \u00xx, everything else (DEL, UTF-8) unchanged.
void append_json_string(std::string& out, std::string_view value);

inline std::string json_string(std::string_view value) {
    std::string out;
    append_json_string(out, value);
    return out;
}

}  // namespace murenta
