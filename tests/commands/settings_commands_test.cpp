// The setters: their validators, the save after each change, a failing save.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "commands/command_fixture.h"
#include "support/system_text.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Each row drives one call on a fresh fixture: command and args go in, the whole reply must equal
// reply, and settings_after must then occur somewhere in what get_settings answers. In a refused
// row settings_after is the value from before the call, such as "pt" or a gain of 1.0, so a setter
// that stored first and checked later would fail here.
struct SetterCase {
    const char* command;
    const char* args;
    const char* reply;
    const char* settings_after;  // a piece of get_settings that must appear; "" for none
};

const SetterCase setter_cases[] = {
    {"set_language", R"({"language":"auto"})", "null", R"("language":"auto")"},
    {"set_language", R"({"language":"zh"})", "null", R"("language":"zh")"},
    {"set_language", R"({"language":"PT"})", "error: idioma não suportado: PT", R"("language":"pt")"},
    {"set_language", R"({"language":" pt"})", "error: idioma não suportado:  pt", R"("language":"pt")"},
    {"set_language", R"({"language":""})", "error: idioma não suportado: ", R"("language":"pt")"},
    {"set_mic_gain", R"({"gain":1})", "null", R"("micGain":1.0)"},
    {"set_mic_gain", R"({"gain":4})", "null", R"("micGain":4.0)"},
    {"set_mic_gain", R"({"gain":2.5})", "null", R"("micGain":2.5)"},
    {"set_mic_gain", R"({"gain":0.99})", "error: ganho fora do intervalo (1-4)", R"("micGain":1.0)"},
    {"set_mic_gain", R"({"gain":4.01})", "error: ganho fora do intervalo (1-4)", R"("micGain":1.0)"},
    {"set_mic_gain", R"({"gain":1e39})", "error: ganho fora do intervalo (1-4)", R"("micGain":1.0)"},
    {"set_theme", R"({"theme":"light"})", "null", R"("theme":"light")"},
    {"set_theme", R"({"theme":"system"})", "null", R"("theme":"system")"},
    {"set_theme", R"({"theme":"Dark"})", "error: tema inválido: Dark", R"("theme":"dark")"},
    {"set_record_mode", R"({"mode":"toggle"})", "null", R"("recordMode":"toggle")"},
    {"set_record_mode", R"({"mode":"Toggle"})", "error: modo inválido: Toggle", R"("recordMode":"ptt")"},
    {"set_vad_sensitivity", R"({"sensitivity":0})", "null", R"("vadSensitivity":0.0)"},
    {"set_vad_sensitivity", R"({"sensitivity":1})", "null", R"("vadSensitivity":1.0)"},
    {"set_vad_sensitivity", R"({"sensitivity":1.5})", "error: sensibilidade deve estar entre 0 e 1",
     R"("vadSensitivity":0.85)"},
    {"set_vad_sensitivity", R"({"sensitivity":-0.01})", "error: sensibilidade deve estar entre 0 e 1",
     R"("vadSensitivity":0.85)"},
    {"set_sound_feedback", R"({"enabled":false})", "null", R"("soundFeedback":false)"},
    {"set_onboarding_done", R"({"done":true})", "null", R"("onboardingDone":true)"},
};

// The instantiated suite runs under the name Validators/Setter, so the plain TEST(Setter, ...)
// cases further down form a suite of their own and get no parameter.
class Setter : public ::testing::TestWithParam<SetterCase> {};

TEST_P(Setter, ValidatesThenStoresAndSaves) {
    testing::CommandFixture fixture;
    const SetterCase& c = GetParam();
    EXPECT_EQ(fixture.call(c.command, c.args), c.reply);
    ::testing::internal::CaptureStdout();
    // get_settings prints a line on each call. Capture starts only after the setter has replied,
    // so the comparison below sees that one line and nothing the setter may have printed.
    const std::string settings = fixture.call("get_settings");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[murenta] get_settings chamado\n");
    EXPECT_NE(settings.find(c.settings_after), std::string::npos) << settings;
    // Only a change writes the file; a refused value leaves it unwritten.
    EXPECT_EQ(fs::exists(fixture.data_dir() / "settings.json"), std::string(c.reply) == "null");
}

INSTANTIATE_TEST_SUITE_P(Validators, Setter, ::testing::ValuesIn(setter_cases));

// Two setters run in turn on one fixture. The second save must still contain the theme from the
// first, which a save of just the changed field would lose.
TEST(Setter, WritesTheWholeFileWithTheNewValue) {
    testing::CommandFixture fixture;
    ASSERT_EQ(fixture.call("set_theme", R"({"theme":"light"})"), "null");
    ASSERT_EQ(fixture.call("set_mic_gain", R"({"gain":2})"), "null");
    std::ifstream file(fixture.data_dir() / "settings.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\"theme\": \"light\""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"micGain\": 2.0"), std::string::npos) << text.str();
    // No setter touched this field, so finding it proves that defaults are written too. The long
    // number is 0.85 held as a float and widened to double.
    EXPECT_NE(text.str().find("\"vadSensitivity\": 0.8500000238418579"), std::string::npos) << text.str();
}

TEST(Setter, AFailingSaveRepliesTheSystemTextAndKeepsTheChange) {
    testing::CommandFixture fixture;
    // A directory in the file's place stops the save even for root.
    fs::create_directories(fixture.data_dir() / "settings.json");
    // The value is stored before the save is tried, so the error reply tells of the file only and
    // the new theme stays in force.
    const std::string reply = fixture.call("set_theme", R"({"theme":"light"})");
    EXPECT_EQ(reply, "error: " + testing::system_error_text(EISDIR));
    ::testing::internal::CaptureStdout();
    EXPECT_NE(fixture.call("get_settings").find(R"("theme":"light")"), std::string::npos);
    (void)::testing::internal::GetCapturedStdout();
    // Adding a cloud key follows the same rule as the setters: the save error is the reply, yet
    // the entry stays in the list that get_cloud_stt reads.
    EXPECT_EQ(fixture.call("add_cloud_key", R"({"label":"a","provider":"openai","apiKey":"sk","baseUrl":"","model":""})"),
              "error: " + testing::system_error_text(EISDIR));
    EXPECT_NE(fixture.call("get_cloud_stt").find(R"("label":"a")"), std::string::npos);

    // The next successful save writes everything that was kept.
    fs::remove(fixture.data_dir() / "settings.json");
    // The command changes only the record mode, but its save carries the theme and the key whose
    // own saves had failed.
    ASSERT_EQ(fixture.call("set_record_mode", R"({"mode":"toggle"})"), "null");
    std::ifstream file(fixture.data_dir() / "settings.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\"theme\": \"light\""), std::string::npos);
    EXPECT_NE(text.str().find("\"label\": \"a\""), std::string::npos);
}

}  // namespace
}  // namespace murenta
