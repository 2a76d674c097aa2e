// Standard, padded Base64 (RFC 4648 section 4), without line breaks. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murenta {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: only the standard alphabet, no blanks, a length that is a non-zero
// multiple of four, padding (one or two '=') only at the end; nothing for any
// other text. Bits of the last digit past the data are ignored.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace murenta
