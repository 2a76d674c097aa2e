// The kinds of command arguments and how each is read from its JSON value.
// Pure functions: the dispatcher frames their details, tests hit them directly.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/settings.h"

namespace murenta::args {

// Each kind reads a present value; a failure is the detail
// "invalid type: <found>, expected <what>" (or the range or record text).
// Missing keys are the dispatcher's: only OptionalText accepts one.
struct Text {
    using Value = std::string;
    static Result<Value> read(const nlohmann::json& value);
};

// A string, or nothing for null (and for a missing key).
struct OptionalText {
    using Value = std::optional<std::string>;
    static constexpr bool may_be_missing = true;
    static Result<Value> read(const nlohmann::json& value);
};

// JSON true or false only.
struct Boolean {
    using Value = bool;
    static Result<Value> read(const nlohmann::json& value);
};

// Any JSON number, to the nearest 32-bit float; beyond its range an infinity.
struct Float32 {
    using Value = float;
    static Result<Value> read(const nlohmann::json& value);
};

// A JSON integer literal within the signed 64-bit range; 7.0 is refused.
struct Int64 {
    using Value = std::int64_t;
    static Result<Value> read(const nlohmann::json& value);
};

// An Int64, or nothing for null (and for a missing key).
struct OptionalInt64 {
    using Value = std::optional<std::int64_t>;
    static constexpr bool may_be_missing = true;
    static Result<Value> read(const nlohmann::json& value);
};

// A ShortcutSetting by the settings file's reading rules.
struct Shortcut {
    using Value = ShortcutSetting;
    static Result<Value> read(const nlohmann::json& value);
};

template <typename Kind>
constexpr bool may_be_missing() {
    if constexpr (requires { Kind::may_be_missing; }) {
        return Kind::may_be_missing;
    } else {
        return false;
    }
}

// The nearest 32-bit float to value, rounding to even; infinities past the
// largest finite float's rounding boundary, as IEEE narrowing does.
float narrow_to_f32(double value);

}  // namespace murenta::args
