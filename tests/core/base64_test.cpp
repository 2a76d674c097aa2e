// Base64 against the OpenSSL routines it replaced: the same text for every
// input, the same bytes and the same refusals for every text.
#include "core/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace murenta {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string openssl_encode(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The decoder as it was: checks in front of EVP_DecodeBlock, which by itself
// would skip blanks at either end and count the padding as zero bytes.
std::optional<Bytes> openssl_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return std::nullopt;
    }
    Bytes out(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
    out.resize(static_cast<std::size_t>(decoded) - padding);
    return out;
}

TEST(Base64Decode, Contract) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        std::optional<std::string_view> bytes;  // nullopt: refused
    } cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", "\0\0\0"sv},
        {"AA==", "\0"sv},
        {"Zh==", "f"},  // bits past the data are dropped, not refused
        {"Zm9=", "fo"},
        {"", std::nullopt},  // no text is no Base64
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm9vY", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding only at the end
        {"Z=g=", std::nullopt},
        {"Zg=A", std::nullopt},
        {" Zg=", std::nullopt},  // no blanks anywhere
        {"Zm9v    ", std::nullopt},
        {"Zm9v\r\n\r\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"\tZm9", std::nullopt},
        {"Zm-v", std::nullopt},  // not the URL alphabet
        {"Zm_v", std::nullopt},
        {"Zm9\0"sv, std::nullopt},
        {"Zm9\xC3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        const auto got = base64_decode(c.text);
        EXPECT_EQ(got, openssl_decode(c.text));
        if (c.bytes) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, bytes_of(*c.bytes));
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(Base64Decode, EveryShortTextAsOpenSslDecodedIt) {
    // Digits of every value class, the padding, and what must be refused.
    const std::string_view characters("AQgw+/9=- \n\0\xC3", 14);
    std::string text;
    // Every text of four characters ...
    for (char a : characters)
        for (char b : characters)
            for (char c : characters)
                for (char d : characters) {
                    text = {a, b, c, d};
                    ASSERT_EQ(base64_decode(text), openssl_decode(text)) << ::testing::PrintToString(text);
                }
    // ... and a fixed draw of longer ones, mostly of digits so that many decode.
    std::mt19937 draw(20240611);
    std::uniform_int_distribution<std::size_t> length(0, 16);
    std::uniform_int_distribution<int> digit(0, 63), other(0, static_cast<int>(characters.size()) - 1), pick(0, 9);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t decoded = 0;
    for (int round = 0; round < 50'000; ++round) {
        text.resize(length(draw));
        for (char& c : text) c = pick(draw) < 8 ? alphabet[digit(draw)] : characters[other(draw)];
        if (pick(draw) < 5 && text.size() >= 4) {  // often padded
            text.back() = '=';
            if (pick(draw) < 5) text[text.size() - 2] = '=';
        }
        const auto got = base64_decode(text);
        ASSERT_EQ(got, openssl_decode(text)) << ::testing::PrintToString(text);
        decoded += got.has_value();
    }
    EXPECT_GT(decoded, 1'000u);  // the draw reached the decoding, not only the refusals
}

TEST(Base64Encode, EveryInputAsOpenSslEncodedIt) {
    Bytes bytes;
    for (int a = 0; a < 256; ++a) {
        bytes = {static_cast<std::uint8_t>(a)};
        ASSERT_EQ(base64_encode(bytes), openssl_encode(bytes)) << a;
        for (int b = 0; b < 256; ++b) {
            bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
            ASSERT_EQ(base64_encode(bytes), openssl_encode(bytes)) << a << " " << b;
        }
    }
    std::mt19937 draw(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t size = 0; size <= 200; ++size) {
        bytes.resize(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(draw));
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, openssl_encode(bytes)) << size;
        ASSERT_EQ(base64_decode(text), size == 0 ? std::nullopt : std::optional<Bytes>(bytes)) << size;
    }
}

}  // namespace
}  // namespace murenta
