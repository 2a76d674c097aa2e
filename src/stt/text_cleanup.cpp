/*
 * Turns the segments of a transcript into one line of speech text, reading UTF-8 one scalar at a
 * time. clean_transcript() joins the segments before it removes anything, so a passage that opens
 * in one segment and closes in a later one is dropped whole. remove_non_speech() may leave double
 * spaces behind and relies on collapse_white_space() at its end. On a malformed sequence the loops
 * step one byte themselves, which keeps them moving.
 */
#include "stt/text_cleanup.h"

#include <cstdint>

#include "core/utf8.h"

namespace murenta {

namespace {

// Lies above U+10FFFF, so no real scalar can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The scalar value at `pos`, moving `pos` past it; kInvalid for a malformed
// sequence.
char32_t next_scalar(std::string_view text, size_t& pos) { return utf8_next_scalar(text, pos).value_or(kInvalid); }

// The no-break space U+00A0 counts as white space; the zero width space U+200B does not and stays
// part of a word.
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
    // npos means that the scan is between words.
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
    // A last word with no white space after it is still pending here.
    if (word_start != std::string_view::npos) {
        if (!out.empty()) out += ' ';
        out.append(text.substr(word_start));
    }
    return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    size_t end = 0;  // one past the last non-blank scalar
    size_t pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t c = next_scalar(text, pos);
        if (c == kInvalid) ++pos;
        // Malformed bytes count as non-blank and are kept. In " a b " begin becomes 1 and end
        // moves to 2, then 4, giving "a b". The result is a view into the caller's text.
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
            // Either note closes a passage opened by the other. Brackets do not nest: "[a [b] c]"
            // ends at the first "]" and leaves "c]".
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
        // Keeps neighbours apart when the passage had no spaces around it: "a[x]b" becomes "a b".
        if (!out.empty()) out += ' ';
    }
    return collapse_white_space(out);
}

std::string clean_transcript(const std::vector<std::string>& segments) {
    return remove_non_speech(join_segments(segments));
}

}  // namespace murenta
