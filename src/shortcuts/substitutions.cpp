#include "shortcuts/substitutions.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>

#include <optional>
#include <vector>

#include "core/utf8.h"

namespace murenta {
namespace {

// A stretch of the lower-cased text and the stretch of the original it came
// from. Unchanged stretches map byte for byte; a changed one only at its ends.
struct Span {
    std::size_t source = 0;
    std::size_t source_length = 0;
    std::size_t lowered = 0;
    std::size_t lowered_length = 0;
    bool changed = false;
};

struct Lowered {
    std::string text;
    std::vector<Span> spans;
};

Lowered lower_case(std::string_view text) {
    Lowered out;
    out.text.reserve(text.size() + text.size() / 8);
    icu::StringByteSink<std::string> sink(&out.text);
    icu::Edits edits;
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, &edits,
                              status);
    if (U_FAILURE(status)) {
        // Cannot happen for text this size; matching then falls back to the text itself.
        out.text.assign(text);
        out.spans = {Span{0, text.size(), 0, text.size(), false}};
        return out;
    }
    auto it = edits.getFineIterator();
    while (it.next(status)) {
        out.spans.push_back(Span{static_cast<std::size_t>(it.sourceIndex()), static_cast<std::size_t>(it.oldLength()),
                                 static_cast<std::size_t>(it.destinationIndex()),
                                 static_cast<std::size_t>(it.newLength()), it.hasChange() != 0});
    }
    return out;
}

// The offset in the original text that `lowered_offset` stands for, when it
// falls on the edge of a character as written.
std::optional<std::size_t> source_offset(const Lowered& lowered, std::size_t lowered_offset) {
    if (lowered.spans.empty()) return lowered_offset == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    for (const Span& span : lowered.spans) {
        const std::size_t end = span.lowered + span.lowered_length;
        if (lowered_offset < span.lowered || lowered_offset > end) continue;
        if (lowered_offset == span.lowered) return span.source;
        if (lowered_offset == end) return span.source + span.source_length;
        if (!span.changed) return span.source + (lowered_offset - span.lowered);
        return std::nullopt;  // inside one changed character
    }
    return std::nullopt;
}

bool is_char_boundary(std::string_view text, std::size_t at) {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The first occurrence of `key` in `remainder` that maps back onto whole
// characters of it.
std::optional<Match> find_match(std::string_view remainder, std::string_view key) {
    const Lowered lowered = lower_case(remainder);
    for (std::size_t from = 0;;) {
        const std::size_t found = lowered.text.find(key, from);
        if (found == std::string::npos) return std::nullopt;
        const auto start = source_offset(lowered, found);
        const auto end = source_offset(lowered, found + key.size());
        if (start && end && *end > *start && is_char_boundary(remainder, *start) && is_char_boundary(remainder, *end))
            return Match{*start, *end};
        from = found + 1;
    }
}

std::string apply_one(std::string_view text, const Substitution& pair, std::string_view key) {
    std::string output;
    output.reserve(text.size());
    std::string_view remainder = text;
    while (const auto match = find_match(remainder, key)) {
        output.append(remainder.substr(0, match->start));
        output.append(pair.to);
        remainder.remove_prefix(match->end);
    }
    output.append(remainder);
    return output;
}

}  // namespace

bool is_blank_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scalar = utf8_next_scalar(text, pos);
        if (!scalar || !u_hasBinaryProperty(static_cast<UChar32>(*scalar), UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

std::string apply_substitutions(std::string_view text, std::span<const Substitution> substitutions) {
    std::string working(text);
    for (const Substitution& pair : substitutions) {
        if (is_blank_text(pair.from) || is_blank_text(pair.to)) continue;
        const std::string key = lower_case(pair.from).text;
        if (key.empty()) continue;
        working = apply_one(working, pair, key);
    }
    return working;
}

}  // namespace murenta
