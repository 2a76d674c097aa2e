// The program under a Brazilian user's locale. GTK takes LANG and LC_ALL at
// start, so every printf-like call in the process would write "3,7"; whatever
// the program writes (its files, its replies, its log lines) keeps the point.

#include <regex>

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// The records of a CSV text, each a list of fields with the quotes undone.
std::vector<std::vector<std::string>> csv_records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            fields.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(fields));
            fields.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty() || !fields.empty()) records.push_back(std::move(fields));
    return records;
}

// What the export writes for a duration: one decimal with a point. The suite
// runs in the C locale, where printf writes the point.
std::string one_decimal(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

TEST_F(EndToEnd, UnderPortugueseLocaleTheExportsAndTheLogWriteNumbersWithAPoint) {
    const UserHome home = make_home(desktop(), "pt-br");
    install_model(home);
    // Past the first run's wizard, so that the history can be shown.
    write_onboarded_settings(home);
    Program program(desktop(), home, {}, {{"LANG", "pt_BR.UTF-8"}, {"LC_ALL", "pt_BR.UTF-8"}});
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    ASSERT_TRUE(target.focused());

    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    play(wav);
    std::this_thread::sleep_for(300ms);
    keys("keyup ctrl+alt+space");
    const auto paste = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(paste) << program.log();
    EXPECT_EQ(paste->text, kPlainText);
    const auto stopped = wait_for_event(page, "recording-stopped", 10s);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(wait_for_event(page, "transcription-result", 10s));
    const double recorded = stopped->payload["durationSecs"].get<double>();
    const std::string duration = one_decimal(recorded);
    ASSERT_GT(recorded, spoken);

    // The log lines with decimals.
    const std::string log = program.log();
    std::smatch finished;
    const bool finished_logged = std::regex_search(
        log, finished,
        std::regex(R"(\[murenta\] gravação finalizada: \d+ amostras, (\d+\.\d\d)s, pico de sinal: \d\.\d{3} )"
                   "\\(0\\.0\u20131\\.0\\), callbacks: \\d+\n"));
    EXPECT_TRUE(finished_logged) << log;
    if (finished_logged) {
        EXPECT_NEAR(std::stod(finished[1].str()), recorded, 0.006);
    }
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string(R"(\[murenta\] transcrição concluída em \d+\.\d\ds: )") + kPlainText + "\n")))
        << log;

    // The four exports, through the page's bridge as the history page asks for them.
    std::map<std::string, std::string> exported;
    for (const char* format : {"csv", "json", "txt", "md"}) {
        const fs::path path = value_of(page, "export_history", {{"format", format}}).get<std::string>();
        EXPECT_EQ(path.extension(), std::string(".") + format);
        exported[format] = read_file(path);
    }

    const auto records = csv_records(exported["csv"]);
    ASSERT_EQ(records.size(), 2u) << exported["csv"];
    for (const auto& record : records) EXPECT_EQ(record.size(), 7u) << exported["csv"];
    EXPECT_EQ(records[0], (std::vector<std::string>{"id", "created_at", "duration_secs", "language", "model",
                                                    "favorite", "text"}));
    const auto& row = records[1];
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[2], duration);
    EXPECT_EQ(row[4], "base-q5_1");
    EXPECT_EQ(row[6], kPlainText);
    const std::string created_at = row[1];
    ASSERT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << created_at;

    EXPECT_EQ(exported["txt"], "[" + created_at + "] (" + duration + "s) " + kPlainText + "\n");
    EXPECT_EQ(exported["md"], "# Murenta \u2014 Histórico\n\n- **" + created_at + "** (" + duration +
                                  "s, base-q5_1) \u2014 " + kPlainText + "\n");
    const auto entries = json::parse(exported["json"]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0]["durationSecs"].is_number_float()) << exported["json"];
    EXPECT_NEAR(entries[0]["durationSecs"].get<double>(), recorded, 1e-6);

    // The same numbers reach the page: its history and its statistics.
    const auto history = value_of(page, "get_history", {{"search", nullptr}, {"favoritesOnly", false}});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NEAR(history[0]["durationSecs"].get<double>(), recorded, 1e-6);
    EXPECT_NEAR(value_of(page, "get_stats")["todaySeconds"].get<double>(), recorded, 1e-3);

    // The level meter's events arrived as numbers the page could read.
    EXPECT_GT(page.evaluate("window.__e2eEvents.filter((e) => e.name === 'audio-level' && "
                            "typeof e.payload.level === 'number').length")
                  .get<int>(),
              0);

    // A setting with decimals, read from the page's JSON and written to the file.
    EXPECT_TRUE(value_of(page, "set_mic_gain", {{"gain", 1.5}}).is_null());
    EXPECT_EQ(value_of(page, "get_mic_gain"), json(1.5));
    const std::string settings = read_file(home.data_dir() / "settings.json");
    EXPECT_NE(settings.find("\"micGain\": 1.5,"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"vadSensitivity\": 0.8500000238418579"), std::string::npos) << settings;

    // What the user reads: the history page with the entry's duration.
    open_page(page, "Histórico");
    ASSERT_TRUE(wait_until(
        [&] {
            return page.evaluate("document.body.innerText.includes(" + json(duration + "s").dump() + ")").get<bool>();
        },
        10s))
        << page.evaluate("document.body.innerText");
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    screenshot("pt-br-history", window->x, window->y, window->width, window->height);
}

}  // namespace
}  // namespace murenta::e2e
