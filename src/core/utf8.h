// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// shared by every reader of outside text. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace murenta {

// The length (1 to 4) of the well-formed sequence that starts at text[at], or
// 0 when it is ill-formed; then *ill_formed_length, when given, is the length
// of the maximal ill-formed subpart there (at least 1), the unit that a lossy
// decoder replaces with one U+FFFD.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* ill_formed_length = nullptr);

// The scalar value at `pos`, moving `pos` past it; nothing (and `pos` left
// where it was) for an ill-formed sequence.
std::optional<char32_t> utf8_next_scalar(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

}  // namespace murenta
