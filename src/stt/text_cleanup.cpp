#include "stt/text_cleanup.h"

#include <cstdint>

namespace murenta {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the scalar value at `pos` and moves `pos` past it; kInvalid for a
// malformed sequence.
char32_t next_scalar(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + length > text.size()) return kInvalid;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return kInvalid;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
    pos += length;
    return value;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_music_note(char32_t c) { return c == 0x266A || c == 0x266B; }

// The words of `text` (split at white space) joined with one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    size_t pos = 0;
    size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == kInvalid) {
            ++pos;  // only for input that broke the contract; keep the byte
            if (word_start == std::string_view::npos) word_start = at;
            continue;
        }
        if (is_white_space(c)) {
            if (word_start != std::string_view::npos) {
                if (!out.empty()) out += ' ';
                out.append(text.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) {
        if (!out.empty()) out += ' ';
        out.append(text.substr(word_start));
    }
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (next_scalar(text, pos) == kInvalid) return false;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;  // one past the last non-blank scalar
    size_t pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == kInvalid) ++pos;
        if (c == kInvalid || !is_white_space(c)) {
            if (!seen) begin = at, seen = true;
            end = pos;
        }
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string join_segments(const std::vector<std::string>& segments) {
    std::string joined;
    for (const std::string& segment : segments) {
        if (!is_valid_utf8(segment)) continue;
        const std::string_view text = trim_white_space(segment);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined.append(text);
    }
    return joined;
}

std::string remove_non_speech(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == kInvalid) {
            out += text[at];
            ++pos;
            continue;
        }
        if (c != U'[' && !is_music_note(c)) {
            out.append(text.substr(at, pos - at));
            continue;
        }
        // A passage: find where it ends.
        size_t scan = pos;
        bool closed = false;
        while (scan < text.size()) {
            const char32_t d = next_scalar(text, scan);
            if (d == kInvalid) {
                ++scan;
                continue;
            }
            if (c == U'[' ? d == U']' : is_music_note(d)) {
                closed = true;
                break;
            }
        }
        if (!closed) {
            if (c == U'[') break;  // the rest is dropped
            scan = pos;            // a lone note goes alone
        }
        pos = scan;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty()) out += ' ';
    }
    return collapse_white_space(out);
}

std::string clean_transcript(const std::vector<std::string>& segments) {
    return remove_non_speech(join_segments(segments));
}

}  // namespace murenta
