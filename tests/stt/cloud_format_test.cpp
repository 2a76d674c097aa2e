// The pure pieces of the cloud requests and answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "stt/cloud.h"
#include "stt/wav.h"

namespace murenta {
namespace {

// Each char becomes one byte, values above 0x7F included, so the table can hold binary input as
// plain literals.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The lengths run through each padding case: one leftover byte gives two equals signs, two give
// one, and none gives none. The last row reaches the two symbols that differ in the URL variant of
// the alphabet, since its bits split into 62, 63, 62, 63.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes_of(in)), out) << in;
}

// 960,000 samples at two bytes each plus a 44-byte header make 1,920,044 bytes. That is 640,015
// groups of three, the last one padded, and so 2,560,060 characters. A break after every 76
// characters, as in MIME, would fail both checks.
TEST(Base64, SixtySecondsOfWavHaveNoLineBreaks) {
    const auto text = base64_encode(encode_wav(std::vector<float>(960'000, 0.1f)));
    EXPECT_EQ(text.size(), 2'560'060u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

// A blank becomes a plus, so a real plus must be escaped. Letters, digits, and the marks - _ . *
// stay as they are, while the tilde is escaped, unlike in ordinary URL escaping. Other characters
// are escaped byte by byte, which gives ç two escapes.
TEST(FormEncode, Table) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"AIzaSy-Ab_c.9*", "AIzaSy-Ab_c.9*"},
        {" key with blanks ", "+key+with+blanks+"},
        {"a+b/c=d&e?f#g%h~", "a%2Bb%2Fc%3Dd%26e%3Ff%23g%25h%7E"},
        {"ç", "%C3%A7"},
        {"\r\n", "%0D%0A"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

// The comparison is on the exact text, so a changed member order, an added blank or a temperature
// written as 0 instead of 0.0 fails it.
TEST(GoogleBody, CompactJsonWithMembersInOrder) {
    const auto wav = encode_wav(std::vector<float>{0.5f});
    const std::string expected = R"({"contents":[{"parts":[{"inline_data":{"data":")" + base64_encode(wav) +
                                 R"(","mime_type":"audio/wav"}}]}],"generationConfig":{"temperature":0.0}})";
    EXPECT_EQ(google_request_body(wav), expected);
}

// Builds the expected body by hand, apart from the code under test. A null language leaves its
// part out; the final boundary carries two more dashes, and each line ends in CR LF as multipart
// requires.
std::string expected_multipart(std::string_view wav, std::string_view model, const char* language) {
    const std::string b = "murenta-boundary-9f3a2c";
    std::string s = "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
                    "Content-Type: audio/wav\r\n\r\n" + std::string(wav) + "\r\n" + "--" + b + "\r\n" +
                    "Content-Disposition: form-data; name=\"model\"\r\n\r\n" + std::string(model) + "\r\n";
    if (language) s += "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"language\"\r\n\r\n" + language + "\r\n";
    return s + "--" + b + "--\r\n";
}

// Only an empty language and the exact lower-case auto drop the part. Auto with a capital is sent
// on like a real language code.
TEST(OpenAiBody, LanguagePartOnlyWhenGivenAndNotAuto) {
    const auto wav = encode_wav(std::vector<float>{0.25f, -0.25f});
    // Building the string from iterators keeps the zero bytes of the audio, where a C string would
    // stop at the first.
    const std::string wav_text(wav.begin(), wav.end());
    EXPECT_EQ(openai_request_body(wav, "whisper-1", ""), expected_multipart(wav_text, "whisper-1", nullptr));
    EXPECT_EQ(openai_request_body(wav, "whisper-1", "auto"), expected_multipart(wav_text, "whisper-1", nullptr));
    EXPECT_EQ(openai_request_body(wav, "whisper-1", "pt"), expected_multipart(wav_text, "whisper-1", "pt"));
    EXPECT_EQ(openai_request_body(wav, "m", "Auto"), expected_multipart(wav_text, "m", "Auto"));
}

// A sequence that begins well and is cut short becomes one replacement, while bytes that cannot
// follow each other are replaced one by one. That is why the two bytes E2 82 give one mark but the
// surrogate ED A0 80 gives three.
TEST(LossyUtf8, IllFormedSequencesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    // The literal with FF is split before the b because a hex escape would otherwise take the b as
    // another of its digits.
    const std::pair<std::string, std::string> cases[] = {
        {"olá", "olá"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                               // cut two-byte sequence
        {"\xE2\x82", r},                           // cut three-byte sequence: one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xED\xA0\x80", r + r + r},               // surrogate: each byte on its own
        {"\xC0\xAF", r + r},                       // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji kept
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

// The limit counts code points, so three ã are six bytes and an emoji of four bytes counts as one.
// A limit beyond the end returns the whole text.
TEST(FirstScalars, CountsCharactersNotBytes) {
    EXPECT_EQ(first_scalars("ããããã", 3), "ããã");
    EXPECT_EQ(first_scalars("ab", 300), "ab");
    EXPECT_EQ(first_scalars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(first_scalars("abc", 0), "");
}

}  // namespace
}  // namespace murenta
