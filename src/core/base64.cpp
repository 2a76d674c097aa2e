/*
 * Converts between bytes and Base64 text by gathering 24 bits at a time, which are three bytes on
 * one side and four characters on the other. The encoder indexes the alphabet directly; the
 * decoder uses a reverse table computed from that same alphabet at compile time, so the two cannot
 * disagree.
 */
#include "core/base64.h"

#include <array>

namespace murenta {
namespace {

// A character's position is its six-bit value: 'A' is 0 and '/' is 63.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Digit values end at 63, so this mark cannot be mistaken for one.
constexpr std::uint8_t not_base64 = 0xFF;

// The value of each character, not_base64 for every character outside the
// alphabet ('=' included: the decoder takes the padding apart).
constexpr std::array<std::uint8_t, 256> decoding = [] {
    std::array<std::uint8_t, 256> values{};
    // Left at zero, characters outside the alphabet would decode as 'A'.
    values.fill(not_base64);
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 1 byte gives 4 characters, 4 bytes give 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The absent bytes count as zero. The single byte 0x4D makes the group 0x4D0000, whose
        // first two digits are 19 and 16, giving "TQ==".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += alphabet[group >> 18];
        out += alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // The empty test also protects back() and the index size() - 2 below.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    // In "ab=c" this counts one although the last character is no '='. The '=' then still falls
    // among the digits and is refused by the table.
    if (text[text.size() - 2] == '=') ++padding;
    const std::size_t digits = text.size() - padding;
    // The padding stands for zero bits; the bits the last digit carries past
    // the data are dropped, not refused.
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t value = 0;
        if (i < digits) {
            value = decoding[static_cast<unsigned char>(text[i])];
            if (value == not_base64) return std::nullopt;
        }
        group = group << 6 | value;
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // "TQ==" has produced 4D 00 00 by now; dropping two bytes leaves the one that was encoded. At
    // least three bytes are present, so the subtraction cannot wrap.
    out.resize(out.size() - padding);
    return out;
}

}  // namespace murenta
