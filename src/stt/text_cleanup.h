// The text that the local engine hands back: the segments of one run joined,
// the passages that are no speech removed, the white space made single.
// Pure functions over UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murenta {

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// Each segment trimmed, empty ones and those that are no valid UTF-8
// skipped, the rest joined with one space.
std::string join_segments(const std::vector<std::string>& segments);

// Drops the passages that whisper.cpp uses for sounds that are no speech,
// then joins the words with single spaces:
//  - "[" up to and including the next "]" ("[" without "]": the rest);
//  - a music note (U+266A, U+266B) up to and including the next music note
//    (a note with none after it: the note alone).
// The words around a dropped passage stay one space apart. `text` must be
// valid UTF-8.
std::string remove_non_speech(std::string_view text);

// join_segments, then remove_non_speech.
std::string clean_transcript(const std::vector<std::string>& segments);

}  // namespace murenta
