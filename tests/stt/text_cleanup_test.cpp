// The clean-up of the engine's text: joining segments, dropping passages that
// are no speech, single spaces.
#include "stt/text_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murenta {
namespace {

struct CleanupCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A segment that is not valid UTF-8 is left out whole, and its neighbours stay: C3 before "("
    // lacks its continuation byte, and ED A0 80 encodes a surrogate.
    std::vector<std::string> segments;
    std::string expected;
};

class CleanTranscript : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(CleanTranscript, GivesTheSpokenText) {
    EXPECT_EQ(clean_transcript(GetParam().segments), GetParam().expected);
}

// Segments are joined before passages are dropped, so a passage may span two of them, and a
// dropped passage leaves a blank, so "olá[risos]mundo" stays two words. Whichever opens first
// rules until it closes: "a [b [c] d] e" ends its passage at the first "]" and keeps "d] e", and
// in "a [♪] b ♪" the inner note goes with the bracket, leaving the last one alone. An open bracket
// drops the rest; a lone note drops only itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTranscript,
    ::testing::Values(
        CleanupCase{"NoSegments", {}, ""},
        CleanupCase{"OneSegmentTrimmed", {"  olá mundo  "}, "olá mundo"},
        CleanupCase{"SegmentsJoinedWithOneSpace", {" olá", "  mundo", "\tbom dia\n"}, "olá mundo bom dia"},
        CleanupCase{"EmptyAndBlankSegmentsSkipped", {"", " \u3000 ", "sim"}, "sim"},
        CleanupCase{"InvalidUtf8SegmentSkipped", {"um", "\xC3(", "dois", "\xED\xA0\x80"}, "um dois"},
        CleanupCase{"OnlyABracketedPassage", {" [Música]"}, ""},
        CleanupCase{"PassageBetweenWords", {"olá [aplausos] mundo"}, "olá mundo"},
        CleanupCase{"PassageWithoutBlanks", {"olá[risos]mundo"}, "olá mundo"},
        CleanupCase{"PassageAtTheStart", {"[ruído] bom dia"}, "bom dia"},
        CleanupCase{"PassageAtTheEnd", {"bom dia [ruído]"}, "bom dia"},
        CleanupCase{"PassageAcrossSegments", {"olá [começo", "fim] mundo"}, "olá mundo"},
        CleanupCase{"OpenBracketDropsTheRest", {"olá mundo [sem fim e mais"}, "olá mundo"},
        CleanupCase{"NoNesting", {"a [b [c] d] e"}, "a d] e"},
        CleanupCase{"LoneClosingBracketStays", {"a ] b"}, "a ] b"},
        CleanupCase{"TabsAndLineBreaksBecomeSpaces", {"um\tdois\nTrês\r\n quatro"}, "um dois Três quatro"},
        CleanupCase{"UnicodeWhiteSpaceCollapsed", {"um\u00A0\u2003dois\u2028três"}, "um dois três"},
        CleanupCase{"MusicPassageBetweenNotes", {"olá ♪ la la la ♪ mundo"}, "olá mundo"},
        CleanupCase{"MixedNotesCloseEachOther", {"olá ♪ la ♫ mundo"}, "olá mundo"},
        CleanupCase{"LoneNoteGoesAlone", {"♪ bom dia"}, "bom dia"},
        CleanupCase{"LoneNoteBetweenWords", {"olá♪mundo"}, "olá mundo"},
        CleanupCase{"BracketInsideMusicDropped", {"a ♪ [x ♪ b"}, "a b"},
        CleanupCase{"NoteInsideBracketDropped", {"a [♪] b ♪"}, "a b"},
        CleanupCase{"OnlyMusic", {"♪♪"}, ""},
        CleanupCase{"MultiByteTextKept", {"ação 日本語 👍"}, "ação 日本語 👍"}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// Only the ends are trimmed, and blank text becomes empty. The no-break and ideographic spaces are
// here because a byte-wise isspace would not recognise them as characters.
TEST(TrimWhiteSpace, UsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("\u00A0\u3000 Murenta \t\u2029"), "Murenta");
    EXPECT_EQ(trim_white_space(" \n\t "), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    // U+200B (zero width space) is no White_Space.
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
}

}  // namespace
}  // namespace murenta
