// Standard, padded Base64 (RFC 4648 section 4). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murenta {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: only the standard alphabet, length a multiple of four, padding
// only at the end; nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace murenta
