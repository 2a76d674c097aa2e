// The user's text replacements, applied to every transcript before it is
// pasted and stored. Pure: no state, no lock, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/types.h"

namespace murenta {

// Applies the pairs one after the other, in list order. A pair whose `from`
// or `to` is empty or only Unicode white space is skipped. Each pair replaces
// the non-overlapping occurrences of `from`, found ignoring case (the full
// Unicode lower-case mapping, final sigma included) and ignoring word edges,
// with `to` as written; the search goes on behind each replacement. Every
// match is mapped back to the characters of the text as written, so a text
// whose lower-case form has another byte length is never cut inside a
// character: valid UTF-8 in gives valid UTF-8 out.
std::string apply_substitutions(std::string_view text, std::span<const Substitution> substitutions);

// Pure. Empty, or made only of characters with the White_Space property.
bool is_blank_text(std::string_view text);

}  // namespace murenta
