/*
 * Turns one JSON argument into a typed value or a failure text, with one reader for each kind.
 * Apart from shortcuts, which go to the settings reader, the JSON type is tested before the value
 * is extracted, so a wrong type becomes a failure rather than a library exception. Strings,
 * booleans and numbers are not converted into one another, and the optional kinds turn null into
 * an empty value.
 */
#include "commands/arguments.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "settings/settings_json.h"

namespace murenta::args {
namespace {

Failure invalid_type(const nlohmann::json& found, std::string_view expected) {
    return fail("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

}  // namespace

float narrow_to_f32(double value) {
    // Halfway between FLT_MAX and 2^128: from there on (ties to even go up,
    // FLT_MAX being odd) the nearest float is infinite. Converting such a
    // double directly is undefined behaviour in C++, so it is decided here.
    constexpr double overflow_boundary = 0x1.ffffffp127;
    // NaN compares false with everything, so the range tests below would not catch it.
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (std::fabs(value) >= overflow_boundary) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    // In this narrow band the nearest float is still the largest finite one: 3.4028235e38 becomes
    // FLT_MAX, while 3.5e38 was already made infinite above.
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::signbit(value) ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    }
    return static_cast<float>(value);
}

Result<std::string> Text::read(const nlohmann::json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::optional<std::string>> OptionalText::read(const nlohmann::json& value) {
    // Null gives an empty optional, whereas an empty string stays a present value.
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string()) return invalid_type(value, "a string");
    return std::optional<std::string>(value.get<std::string>());
}

Result<bool> Boolean::read(const nlohmann::json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<float> Float32::read(const nlohmann::json& value) {
    switch (value.type()) {
        // Integers round to nearest (even) on the way to float, as the
        // hardware conversion does; every 64-bit integer is in range.
        case nlohmann::json::value_t::number_integer: return static_cast<float>(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return static_cast<float>(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return narrow_to_f32(value.get<double>());
        default: return invalid_type(value, "f32");
    }
}

Result<std::int64_t> Int64::read(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        // The parser stores a non-negative integer literal as unsigned, so 7 arrives here and -7
        // in the case above. 9223372036854775807 is the last value accepted; one more fails
        // instead of wrapping to a negative number.
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail("invalid value: integer `" + std::to_string(number) + "`, expected i64");
            }
            return static_cast<std::int64_t>(number);
        }
        // An integer literal too large even for unsigned 64 bits is parsed as a float, so it ends
        // here with the type text, not the range text.
        default: return invalid_type(value, "i64");
    }
}

Result<std::optional<std::int64_t>> OptionalInt64::read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::int64_t>{};
    auto number = Int64::read(value);
    if (!number) return fail(number.error());
    return std::optional<std::int64_t>(*number);
}

Result<ShortcutSetting> Shortcut::read(const nlohmann::json& value) {
    return shortcut_setting_from_json(value);
}

}  // namespace murenta::args
