/*
 * Checks how settings turn into JSON text and back, without touching the disk. Reading has two
 * stages: parse_settings_json rejects bad syntax, encoding and nesting, then settings_from_json
 * fills a record and words the type errors; read_settings chains them. Writing has two forms:
 * settings_file_text gives the indented file with sorted names and sealed keys, compact_json a
 * single line in field order with the keys blanked. Some tests read the written text back to show
 * that the forms agree. Shortcuts have a label and reading functions of their own, with the same
 * wording of errors.
 */
#include "settings/settings_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "platform/fake/fake_key_protector.h"

namespace murenta {
namespace {

// Names are sorted at each level and no newline follows the last brace. The sensitivity is the
// float 0.85 widened to a double, hence the long tail of digits.
constexpr const char* default_file = R"({
  "cloudStt": {
    "activeKeyId": null,
    "backupKeyId": null,
    "enabled": false,
    "keys": []
  },
  "language": "pt",
  "micGain": 1.0,
  "onboardingDone": false,
  "recordMode": "ptt",
  "shortcut": {
    "alt": true,
    "ctrl": true,
    "key": "Space",
    "shift": false,
    "win": false
  },
  "soundFeedback": true,
  "theme": "dark",
  "vadSensitivity": 0.8500000238418579
})";

// A new protector for each call keeps the output independent of earlier calls. Calling value()
// presumes that the protection succeeds.
std::string file_text(const Settings& settings) {
    testing::FakeKeyProtector protector;
    return settings_file_text(settings, protector).value();
}

// An error of either stage comes back in the same way, so a caller sees only one Result.
Result<Settings> read_settings(std::string_view text) {
    auto value = parse_settings_json(text);
    if (!value) return fail(value.error());
    return settings_from_json(value.value());
}

TEST(SettingsRecords, Defaults) {
    const Settings s;
    EXPECT_EQ(s.language, "pt");
    EXPECT_EQ(s.mic_gain, 1.0f);
    // Compares the bits, since 0.85 has no exact float: 0x3F59999A is the nearest one. A default
    // that came out one step off would change the text of the file.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.vad_sensitivity), 0x3F59999Au);
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.record_mode, "ptt");
    EXPECT_TRUE(s.sound_feedback);
    EXPECT_FALSE(s.onboarding_done);
    const CloudKey key;
    EXPECT_EQ(key.provider, "openai");
    EXPECT_EQ(key.model, "whisper-1");
    EXPECT_TRUE(key.healthy);
    EXPECT_EQ(key.base_url, "https://api.openai.com/v1");
    EXPECT_TRUE(key.id.empty() && key.label.empty() && key.api_key.empty() && key.last_error.empty());
}

TEST(ShortcutLabel, Table) {
    // The flags stand in the order ctrl, alt, shift, win, which is also their order in the label.
    // A leading "Key" or "Digit" is cut from the key once and with regard to case: "KeyA" gives
    // "A", "keyA" stays whole, and "Key" alone leaves nothing after the plus sign.
    const struct {
        ShortcutSetting shortcut;
        const char* label;
    } cases[] = {
        {{}, "Ctrl+Alt+Space"},
        {{true, false, true, false, "KeyA"}, "Ctrl+Shift+A"},
        {{false, true, false, true, "Digit1"}, "Alt+Win+1"},
        {{true, false, false, false, "F5"}, "Ctrl+F5"},
        {{true, false, false, false, "keyA"}, "Ctrl+keyA"},
        {{true, false, false, false, "Key"}, "Ctrl+"},
        {{true, false, false, false, "Digit"}, "Ctrl+"},
        {{true, false, false, false, "KeyDigit1"}, "Ctrl+Digit1"},  // one prefix only
        {{false, false, false, false, "KeyQ"}, "Q"},
        {{false, false, false, false, ""}, ""},
        {{true, true, true, true, "Tab"}, "Ctrl+Alt+Shift+Win+Tab"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcut_label(c.shortcut), c.label) << c.shortcut.key;
}

// Compares the whole text, so a change in order, indentation or number format fails here.
TEST(SettingsFileText, DefaultsGiveTheExactFile) { EXPECT_EQ(file_text(Settings{}), default_file); }

TEST(SettingsFileText, KeysAndIdsLaidOutSorted) {
    Settings s;
    s.mic_gain = 4.0f;
    s.vad_sensitivity = 0.05f;
    s.cloud_stt.enabled = true;
    s.cloud_stt.active_key_id = "k0000018c0a1b2c3d";
    CloudKey key;
    key.id = "k0000018c0a1b2c3d";
    key.label = "Trabalho";
    // The fake protector's sealed text ends in the key's bytes in hex: s is 73 and k is 6b, which
    // gives 736b.
    key.api_key = "sk";
    key.last_error = "HTTP 401";
    key.healthy = false;
    // The second key is all defaults. Its empty API key must be written as an empty string and not
    // as a sealed one.
    s.cloud_stt.keys = {key, CloudKey{}};
    const std::string text = file_text(s);
    // The searched text begins with its indentation and ends with the closing brace and comma, so
    // it pins the nesting and the order of the names as well as the values.
    EXPECT_NE(text.find(R"(  "cloudStt": {
    "activeKeyId": "k0000018c0a1b2c3d",
    "backupKeyId": null,
    "enabled": true,
    "keys": [
      {
        "apiKey": "murenta-protected:v1:me:736b",
        "baseUrl": "https://api.openai.com/v1",
        "healthy": false,
        "id": "k0000018c0a1b2c3d",
        "label": "Trabalho",
        "lastError": "HTTP 401",
        "model": "whisper-1",
        "provider": "openai"
      },
      {
        "apiKey": "",
        "baseUrl": "https://api.openai.com/v1",
        "healthy": true,
        "id": "",
        "label": "",
        "lastError": "",
        "model": "whisper-1",
        "provider": "openai"
      }
    ]
  },)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"micGain\": 4.0,"), std::string::npos);
    // The closing brace right after the number shows that this is the last member. The digits are
    // the float 0.05 widened to a double.
    EXPECT_NE(text.find("\"vadSensitivity\": 0.05000000074505806\n}"), std::string::npos);
}

TEST(SettingsFileText, FloatsOutsideTheirRangeStayReadable) {
    Settings s;
    // JSON has no infinity. The file gets 1e+39 instead, which fits a double but exceeds the
    // largest float, about 3.4e38, so reading it back gives infinity again.
    s.mic_gain = std::numeric_limits<float>::infinity();
    s.vad_sensitivity = -0.0f;
    const std::string text = file_text(s);
    EXPECT_NE(text.find("\"micGain\": 1e+39,"), std::string::npos);
    EXPECT_NE(text.find("\"vadSensitivity\": -0.0\n"), std::string::npos);
    const auto back = read_settings(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isinf(back->mic_gain));
    // Negative zero compares equal to zero, so only the sign bit can show that it survived.
    EXPECT_TRUE(std::signbit(back->vad_sensitivity));
}

TEST(CompactJson, Defaults) {
    EXPECT_EQ(compact_json(ShortcutSetting{}), R"({"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Space"})");
    EXPECT_EQ(compact_json(CloudSttSettings{}), R"({"enabled":false,"keys":[],"activeKeyId":null,"backupKeyId":null})");
    // Members follow the order of the fields here and are not sorted. The sensitivity is written
    // in the short float form 0.85, unlike the widened 0.8500000238418579 of the file.
    EXPECT_EQ(compact_json(Settings{}),
              R"({"language":"pt","micGain":1.0,"theme":"dark","recordMode":"ptt","vadSensitivity":0.85,)"
              R"("soundFeedback":true,"shortcut":{"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Space"},)"
              R"("onboardingDone":false,"cloudStt":{"enabled":false,"keys":[],"activeKeyId":null,"backupKeyId":null}})");
}

TEST(CompactJson, NeverCarriesTheKey) {
    CloudKey key;
    key.id = "k1";
    key.api_key = "sk-live-secret";
    // The sealed form must stay out of the compact text just like the clear key. The apiKey member
    // is still there, but empty.
    key.sealed_api_key = "murenta-protected:v1:other:00";
    EXPECT_EQ(compact_json(key), R"({"id":"k1","label":"","provider":"openai","apiKey":"",)"
                                 R"("baseUrl":"https://api.openai.com/v1","model":"whisper-1","lastError":"","healthy":true})");
    Settings s;
    s.mic_gain = 4.0f;
    // NaN has no JSON form either; the compact text writes null for it.
    s.vad_sensitivity = std::numeric_limits<float>::quiet_NaN();
    s.cloud_stt.keys = {key};
    s.cloud_stt.backup_key_id = "k1";
    const std::string text = compact_json(s);
    EXPECT_EQ(text.find("sk-live"), std::string::npos);
    // This word is part of the prefix of sealed keys, so its absence shows that no sealed text
    // slipped through.
    EXPECT_EQ(text.find("protected"), std::string::npos);
    EXPECT_NE(text.find(R"("micGain":4.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("vadSensitivity":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("activeKeyId":null,"backupKeyId":"k1"})"), std::string::npos);
}

TEST(JsonForms, EscapesInBothForms) {
    CloudKey key;
    // Holds a quote, a backslash, a newline, a tab, a control byte, accented letters and DEL.
    key.label = "a\"b\\c\nd\te\x01 ação\x7f";
    const std::string escaped = R"("a\"b\\c\nd\te\u0001 ação)" "\x7f\"";
    EXPECT_NE(compact_json(key).find(R"("label":)" + escaped + ","), std::string::npos);
    Settings s;
    s.cloud_stt.keys = {key};
    const std::string text = file_text(s);
    EXPECT_NE(text.find(R"("label": )" + escaped + ",\n"), std::string::npos);
    // Reading the text back shows that the escapes also decode to the original label.
    const auto back = read_settings(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->cloud_stt.keys.at(0).label, key.label);
}

TEST(SettingsReading, PartialDocumentsTakeEachRecordsDefaults) {
    // Each function changes the defaults into the expected record. An array fills the fields by
    // position and may stop early, the last of two equal names wins, and unknown names are
    // skipped, "Language" with a capital among them. Values are not checked for range or meaning:
    // a gain of 99 and the language "klingon" are taken as they are.
    const struct {
        const char* json;
        std::function<void(Settings&)> expected;
    } cases[] = {
        {"{}", [](Settings&) {}},
        {"[]", [](Settings&) {}},
        {R"({"micGain": 2})", [](Settings& s) { s.mic_gain = 2.0f; }},
        {R"({"micGain": -1.5e0, "vadSensitivity": 1})", [](Settings& s) { s.mic_gain = -1.5f, s.vad_sensitivity = 1.0f; }},
        {R"({"micGain": 1e39})", [](Settings& s) { s.mic_gain = std::numeric_limits<float>::infinity(); }},
        {R"({"shortcut": {"key": "KeyB"}})", [](Settings& s) { s.shortcut.key = "KeyB"; }},
        {R"({"shortcut": [false, true]})", [](Settings& s) { s.shortcut.ctrl = false; }},
        {R"({"cloudStt": {"keys": [{"label": "Casa"}]}})",
         [](Settings& s) {
             // An element of the list starts from the defaults of CloudKey, so the provider and
             // model are filled although only the label is given.
             CloudKey key;
             key.label = "Casa";
             s.cloud_stt.keys = {key};
         }},
        {R"({"language": "en", "language": "es"})", [](Settings& s) { s.language = "es"; }},
        {R"(["en"])", [](Settings& s) { s.language = "en"; }},
        {R"(["en", 2, "light", "toggle", 0.5, false, {"key": "KeyZ"}, true, [true, [[], ["k1"]], null, "k1"]])",
         [](Settings& s) {
             s.language = "en", s.mic_gain = 2.0f, s.theme = "light", s.record_mode = "toggle";
             s.vad_sensitivity = 0.5f, s.sound_feedback = false, s.shortcut.key = "KeyZ", s.onboarding_done = true;
             s.cloud_stt.enabled = true;
             // In the nested array, [] gives a key with nothing but defaults, and ["k1"] sets its
             // first field, the id. The null before the last "k1" leaves the active key unset.
             s.cloud_stt.keys = {CloudKey{}, CloudKey{}};
             s.cloud_stt.keys[1].id = "k1";
             s.cloud_stt.backup_key_id = "k1";
         }},
        {R"({"cloudStt": {"activeKeyId": null, "backupKeyId": "k2"}})", [](Settings& s) { s.cloud_stt.backup_key_id = "k2"; }},
        {R"({"Language": "en", "extra": [1, {"x": null}], "theme": "light"})", [](Settings& s) { s.theme = "light"; }},
        {R"({"language": "klingon", "micGain": 99, "recordMode": "hold"})",
         [](Settings& s) { s.language = "klingon", s.mic_gain = 99.0f, s.record_mode = "hold"; }},
        {" \t\r\n{\"onboardingDone\": true} \t\r\n", [](Settings& s) { s.onboarding_done = true; }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one case's changes cannot reach the next.
        Settings expected;
        c.expected(expected);
        const auto read = read_settings(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error();
        EXPECT_EQ(read.value(), expected) << c.json;
    }
}

TEST(SettingsReading, FailuresNameWhatWasFoundAndExpected) {
    // The message names the value that was found and the type that the field or record needs. The
    // last array has ten elements for nine fields, each of the nine well typed, so only its length
    // is at fault.
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"5", "invalid type: integer `5`, expected struct Settings"},
        {"null", "invalid type: null, expected struct Settings"},
        {R"({"micGain": "2"})", R"(invalid type: string "2", expected f32)"},
        {R"({"soundFeedback": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"shortcut": null})", "invalid type: null, expected struct ShortcutSetting"},
        {R"({"cloudStt": 1})", "invalid type: integer `1`, expected struct CloudSttSettings"},
        {R"({"cloudStt": {"keys": {}}})", "invalid type: map, expected a sequence"},
        {R"({"cloudStt": {"keys": [true]}})", "invalid type: boolean `true`, expected struct CloudKey"},
        {R"({"cloudStt": {"activeKeyId": 7}})", "invalid type: integer `7`, expected a string"},
        {R"({"cloudStt": {"keys": [{"healthy": "yes"}]}})", R"(invalid type: string "yes", expected a boolean)"},
        {R"(["en", 2, "light", "toggle", 0.5, false, {}, true, {}, 1])",
         "invalid length 10, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        const auto read = read_settings(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

TEST(ShortcutReading, TheSetShortcutArgument) {
    // Elements of an array are checked before its length: the six that start with 1 fail on the
    // type of that first element, while six with good values fail on the length. A number keeps
    // its kind in the message, so 7.0 counts as floating point although its value is whole.
    const struct {
        const char* json;
        const char* error;  // nullptr: reads
    } cases[] = {
        {R"({"ctrl": false, "shift": true, "key": "KeyM"})", nullptr},
        {"null", "invalid type: null, expected struct ShortcutSetting"},
        {R"("Ctrl+M")", R"(invalid type: string "Ctrl+M", expected struct ShortcutSetting)"},
        {R"({"ctrl": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"alt": -2})", "invalid type: integer `-2`, expected a boolean"},
        {R"({"key": 7.0})", "invalid type: floating point `7.0`, expected a string"},
        {R"({"key": 1e20})", "invalid type: floating point `1e20`, expected a string"},
        {R"({"key": true})", "invalid type: boolean `true`, expected a string"},
        {R"({"key": []})", "invalid type: sequence, expected a string"},
        {R"({"win": {}})", "invalid type: map, expected a boolean"},
        {R"({"key": 5, "alt": 1})", "invalid type: integer `1`, expected a boolean"},  // members in key order
        {R"([true, true, false, false, "Space", 1])", "invalid length 6, expected fewer elements in array"},
        {R"([1, true, false, false, "Space", 1])", "invalid type: integer `1`, expected a boolean"},
        {R"({"shift": "a\"b\\"})", R"(invalid type: string "a\"b\\", expected a boolean)"},
    };
    for (const auto& c : cases) {
        const auto read = shortcut_setting_from_json_text(c.json);
        if (c.error == nullptr) {
            ASSERT_TRUE(read) << c.json << ": " << read.error();
            // alt is missing from the JSON and stays true by default; ctrl and shift are the
            // values given.
            EXPECT_EQ(read.value(), (ShortcutSetting{false, true, true, false, "KeyM"}));
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_EQ(read.error(), c.error) << c.json;
        }
    }
    // The command layer may hand over an already parsed value.
    EXPECT_EQ(shortcut_setting_from_json(nlohmann::json::parse(R"({"key":"F5"})"))->key, "F5");
}

// Every number the JSON grammar allows is read; an exponent's sign and zeros
// are no negative zero.
TEST(SettingsParsing, ReadsEveryFormOfNumber) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        float gain;
    };
    // A number has to fit a double, then it is rounded to a float. That makes 1e39 infinity and
    // 1e-46 zero, the latter being less than half of the smallest float above zero, about 1.4e-45.
    // In "-0e-0" the first sign makes a negative zero, while in "2e-0" the only sign belongs to
    // the exponent.
    const Case cases[] = {
        {"2e-0", 2.0f},
        {"1e-0", 1.0f},
        {"2E-0", 2.0f},
        {"25e-0", 25.0f},
        {"2e+0", 2.0f},
        {"2e0", 2.0f},
        {"2e-00", 2.0f},
        {"1E+2", 100.0f},
        {"1e2", 100.0f},
        {"0.5e1", 5.0f},
        {"-2.5E-1", -0.25f},
        {"20e-1", 2.0f},
        {"0e0", 0.0f},
        {"0E-5", 0.0f},
        {"0", 0.0f},
        {"-0", -0.0f},
        {"-0.0", -0.0f},
        {"-0e-0", -0.0f},
        {"-0E+1", -0.0f},
        {"3.4028234663852886e38", std::numeric_limits<float>::max()},
        {"1e39", inf},
        {"-1.7976931348623157e308", -inf},
        {"123456789012345678901234567890", 1.2345679e29f},
        {"1e-46", 0.0f},
        {"4.9e-324", 0.0f},
        {"1.401298464324817e-45", std::numeric_limits<float>::denorm_min()},
    };
    for (const Case& c : cases) {
        // The language follows the number, so a reader that lost its place after an unusual
        // exponent would fail on it.
        const std::string text = std::string("{\"micGain\": ") + c.text + ", \"language\": \"en\"}";
        const auto read = read_settings(text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        // The bits are compared because 0.0 and -0.0 are equal as floats.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read->mic_gain), std::bit_cast<std::uint32_t>(c.gain)) << c.text;
        EXPECT_EQ(read->language, "en") << c.text;
    }
    // An exponent with its own sign in an array, next to a real negative zero.
    EXPECT_EQ(parse_settings_json("[1e-0,-0,2E-0]")->dump(), "[1.0,-0.0,2.0]");
}

TEST(SettingsParsing, ANulByteEndsNothing) {
    using namespace std::string_view_literals;
    // The views keep their NUL bytes, which a C string would cut off. The NUL stands after the
    // document with a byte behind it, at the very end, between two tokens and inside a string, and
    // each place must be refused.
    for (const std::string_view text : {"{\"language\":\"en\"}\0x"sv, "{\"language\":\"en\"}\0"sv,
                                        "{\"language\":\0\"en\"}"sv, "{\"language\":\"e\0n\"}"sv}) {
        EXPECT_FALSE(parse_settings_json(text)) << text.size();
    }
}

TEST(SettingsParsing, RejectsWhatTheFileMayNotHold) {
    // Each text breaks one rule: no content, a byte order mark, broken UTF-8, more text after the
    // value, a missing brace, a number beyond a double, a NaN or a comment.
    const char* cases[] = {
        "",
        "\xEF\xBB\xBF{}",
        "{\"language\": \"\xC3\x28\"}",
        "{\"language\": \"\xED\xA0\x80\"}",  // an encoded surrogate
        "{\"language\": \"\xC0\xAF\"}",      // an overlong form
        "{} x",
        "{}{}",
        "{\"language\": \"en\"",
        "{\"micGain\": 1e400}",
        "{\"micGain\": NaN}",
        "{/* note */}",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_settings_json(text)) << text;
    // Characters of three and four bytes must pass, so the UTF-8 check does not refuse everything
    // outside ASCII.
    EXPECT_TRUE(parse_settings_json("{\"language\": \"日本語 🎤\"}"));
    // The nesting limit from both sides: 127 open arrays are accepted and 128 are not.
    EXPECT_TRUE(parse_settings_json(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse_settings_json(std::string(128, '[') + std::string(128, ']')));
    // Integers have no negative zero, so "-0" must become a floating-point value for its sign to
    // last.
    EXPECT_TRUE(std::signbit(parse_settings_json("-0")->get<double>()));
    // A leading zero is not allowed in JSON. Reading -0 specially must not let -01 through.
    EXPECT_EQ(parse_settings_json("[-0, -0.5, -01]").ok(), false);
    // A "-0" in quotes is text and must stay untouched, while both numbers beside it come out as
    // -0.0.
    EXPECT_EQ(parse_settings_json("[-0,-0e1,\"-0\"]")->dump(), "[-0.0,-0.0,\"-0\"]");
}

}  // namespace
}  // namespace murenta
