/*
 * Checks UTF-8 one sequence at a time and decodes it to scalar values. The length function holds
 * the rules of form; the decoder and the validity check both rely on it. Both step forward by the
 * length it returns and stop at 0.
 */
#include "core/utf8.h"

namespace murenta {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at, std::size_t* ill_formed_length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[at] unchecked: the caller must keep at below text.size().
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t trailing = 0;
    // The second byte's range is narrower after some leads: that is what
    // rules out overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray trailing bytes, C0, C1 and F5 upwards can start no sequence.
        if (ill_formed_length) *ill_formed_length = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        const bool fits = at + i < text.size() &&
                          (i == 1 ? byte(at + i) >= low && byte(at + i) <= high : (byte(at + i) & 0xC0) == 0x80);
        if (!fits) {
            // For E2 82 41 the check fails at i = 2, so the bad part is 2 bytes and 41 is read
            // afresh.
            if (ill_formed_length) *ill_formed_length = i;
            return 0;
        }
    }
    return trailing + 1;
}

std::optional<char32_t> utf8_next_scalar(std::string_view text, std::size_t& pos) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return std::nullopt;
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // C3 A9: C3 & 1F is 3, then (3 << 6) | 29 gives E9.
    char32_t value = static_cast<unsigned char>(text[pos]) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return value;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace murenta
