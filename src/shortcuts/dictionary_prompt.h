// The local model's prompt made of the user's dictionary. Pure: no state, no
// lock, no I/O.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace murenta {

// whisper.cpp keeps only the last 223 tokens of a prompt (half its 448-token
// text context, less the marker that opens it) and drops the rest after
// tokenising all of it; its tokeniser recurses once per character of a word
// and its cost grows far faster than a word's length, so a long dictionary
// could crash or stall every dictation. Dictionary words take well under
// 8 bytes a token, so this many bytes hold more than the model keeps, and
// tokenising them costs next to nothing.
inline constexpr std::size_t kPromptBytes = 2048;

// No dictionary word comes near this; a longer entry would cost more to
// tokenise than the whole rest of the prompt and is no word the model could
// use, so it is left out.
inline constexpr std::size_t kPromptWordBytes = 128;

// The words (in the order given, the dictionary's byte order) joined with
// ", ". When that would exceed kPromptBytes, the prompt is the longest run of
// whole words at the end of the list that fits, which is the part the model
// keeps; empty words, words longer than kPromptWordBytes and words holding a
// NUL (which no C string can carry) are left out. The stored words are not touched.
std::string dictionary_prompt_text(std::span<const std::string> words);

}  // namespace murenta
