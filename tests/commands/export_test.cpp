// The export formats against golden files, the export command's files, and
// the interface error log.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <sqlite3.h>

#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "commands/export.h"
#include "db/db.h"
#include "support/system_text.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Checks the history export from the bare formatters up to the command that writes a file, and the
// error log for messages sent by the page. Fixed entries go through export_text and are compared
// byte for byte with golden files, while the command tests run export_history on a fixture and
// read the result back from disk with read_file. Export names carry a local time stamp to the
// second, so a test that makes or predicts a name must allow for the clock moving on between two
// calls. Success comes back as JSON text and failure as a line starting with "error: ".
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Newest first, as the history hands them out.
std::vector<HistoryEntry> fixture_entries() {
    // The texts hold what a format may have to escape: quotes, a comma, a line break, a control
    // byte, a backslash and a tab. The durations 0.25 and 0.75 are exact ties at one decimal. A
    // change here needs new golden files.
    return {
        {3, "Ele disse \"oi\", e saiu\nfim", 0.25f, "pt", "base-q5_1", true, "2024-05-06 07:08:09"},
        {2, "ação é\x01 \\ fim", 0.75f, "auto", "small-q5_1", false, "2024-05-06 07:00:00"},
        {1, "tab\there", 60.0f, "en", "base-q5_1", false, "2024-05-05 23:59:59"},
    };
}

// The parameter is the format name, which is also the extension of the golden file. Google Test
// registers the instantiated suite as Formats/ExportFormat, so it stays apart from the plain
// ExportFormat test below.
class ExportFormat : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportFormat, MatchesItsGoldenFile) {
    const std::string format = GetParam();
    const fs::path golden = fs::path(MURENTA_GOLDEN_DIR);
    auto text = export_text(format, fixture_entries());
    // Stops here on a refused format, because the next line dereferences the result.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, read_file(golden / ("history." + format)));
    // An empty history is a valid export with a golden file of its own, not an error.
    auto empty = export_text(format, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, read_file(golden / ("empty." + format)));
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportFormat, ::testing::Values("csv", "json", "txt", "md"));

TEST(ExportFormat, OnlyTheFourLowerCaseNames) {
    // The last name has a trailing space: names are neither trimmed nor case-folded before they
    // are matched.
    for (const char* format : {"CSV", "pdf", "", "json "}) EXPECT_FALSE(export_text(format, {})) << format;
}

// The float's exact binary value decides. 0.25, 0.75, 1.25 and 123456.75 are exact ties and go to
// the even digit, giving 0.2, 0.8, 1.2 and 123456.8. 1.35f lies just above 1.35, so it is no tie
// and goes up to 1.4.
TEST(DurationOneDecimal, RoundsTheExactFloatTiesToEven) {
    const std::pair<float, const char*> cases[] = {
        {0.25f, "0.2"}, {0.75f, "0.8"}, {60.0f, "60.0"}, {2.7f, "2.7"}, {0.05f, "0.1"},  // 0.05f is above 0.05
        {0.35f, "0.3"},                                                                  // 0.35f is below 0.35
        {0.0f, "0.0"}, {1.25f, "1.2"}, {1.35f, "1.4"}, {123456.75f, "123456.8"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_one_decimal(seconds), text) << seconds;
}

TEST(ErrorLogLine, DropsTheWhiteSpaceAtTheEndOnly) {
    EXPECT_EQ(error_log_line("2024-01-02 03:04:05", "boom"), "[2024-01-02 03:04:05] boom\n");
    // The ideographic space U+3000 counts as white space too. The two leading spaces and the inner
    // line break stay, so three spaces follow the bracket: the separator and the message's own
    // two.
    EXPECT_EQ(error_log_line("2024-01-02 03:04:05", "  a\nb \t\n\u3000"), "[2024-01-02 03:04:05]   a\nb\n");
    // An empty message loses the separating space as well, leaving the stamp alone on its line.
    EXPECT_EQ(error_log_line("2024-01-02 03:04:05", ""), "[2024-01-02 03:04:05]\n");
}

// Builds the stamp part of an export's file name, such as 20240506-070809, in local time, so that
// a test can occupy the name before the command picks it. The 15 characters and the terminator fit
// well within the buffer.
std::string stamp_at(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

TEST(ExportHistory, WritesTheWholeHistoryAndOpensTheFolder) {
    testing::CommandFixture fixture;
    {
        // The inner block releases the database before the command runs, since the export has to
        // read the history through the same lock.
        auto db = fixture.app().state().get<Db>()->lock();
        (void)db->insert_transcription("primeiro", 0.25f, "pt", "base-q5_1");
        (void)db->insert_transcription("segundo, \"citado\"", 60.0f, "pt", "base-q5_1");
        (void)db->set_favorite(1, true);
    }
    ::testing::internal::CaptureStdout();
    const std::string reply = fixture.call("export_history", R"({"format":"csv"})");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const fs::path exports = fixture.data_dir() / "exports";
    // The match keeps iterators into reply, so reply must be a named string that outlives it.
    std::smatch match;
    // The reply is the path as a JSON string. The group captures it without the quotes.
    const std::regex form("\"(" + exports.string() + R"(/murenta-\d{8}-\d{6}\.csv)\")");
    ASSERT_TRUE(std::regex_match(reply, match, form)) << reply;
    const fs::path path = match[1].str();
    EXPECT_EQ(out, "[murenta] histórico exportado: " + path.string() + "\n");
    const std::string text = read_file(path);
    // Newest first, so row 2 leads. The creation time comes from the clock and is matched by shape
    // only, 19 characters. Quotes inside a text are doubled, and 0.25 seconds shows as 0.2 by the
    // rounding to even.
    EXPECT_TRUE(std::regex_match(text, std::regex("id,created_at,duration_secs,language,model,favorite,text\n"
                                                  "2,\"[0-9: -]{19}\",60.0,pt,base-q5_1,0,\"segundo, \"\"citado\"\"\"\n"
                                                  "1,\"[0-9: -]{19}\",0.2,pt,base-q5_1,1,\"primeiro\"\n")))
        << text;
    // The opener is handed the folder, not the exported file.
    ASSERT_EQ(fixture.opener().opened().size(), 1u);
    EXPECT_EQ(fixture.opener().opened()[0], exports);
    // Exactly one entry: nothing used while writing is left beside the finished file.
    EXPECT_EQ(std::distance(fs::directory_iterator(exports), fs::directory_iterator()), 1);

    // The folder cannot be opened: the export still succeeds.
    fixture.opener().set_failure("no handler");
    ::testing::internal::CaptureStdout();
    // A successful reply is a JSON string and ends in a quote, which an error carrying the
    // opener's text would not.
    EXPECT_EQ(fixture.call("export_history", R"({"format":"md"})").back(), '"');
    (void)::testing::internal::GetCapturedStdout();
}

TEST(ExportHistory, ASecondExportInTheSameSecondReplacesTheFirst) {
    testing::CommandFixture fixture;
    ::testing::internal::CaptureStdout();
    const std::string first = fixture.call("export_history", R"({"format":"json"})");
    const std::string second = fixture.call("export_history", R"({"format":"json"})");
    (void)::testing::internal::GetCapturedStdout();
    const fs::path exports = fixture.data_dir() / "exports";
    const auto files = std::distance(fs::directory_iterator(exports), fs::directory_iterator());
    // Both calls usually fall in one second and share a name, leaving one file. If the clock ticks
    // between them, the replies differ and two files are right, so the expected count follows from
    // the replies.
    EXPECT_EQ(files, first == second ? 1 : 2) << first << " " << second;
    // Parsing undoes the JSON quoting of the path. An empty history exports as a bare pair of
    // brackets with no line break after it.
    EXPECT_EQ(read_file(nlohmann::json::parse(second).get<std::string>()), "[]");
}

TEST(ExportHistory, RefusesOtherFormatsAfterMakingTheFolder) {
    for (const char* format : {"CSV", "pdf"}) {
        // A new fixture for each format, so the folder checked below was made by this very call.
        testing::CommandFixture fixture;
        EXPECT_EQ(fixture.call("export_history", std::string(R"({"format":")") + format + "\"}"),
                  std::string("error: formato não suportado: ") + format);
        EXPECT_TRUE(fs::is_directory(fixture.data_dir() / "exports"));
        EXPECT_TRUE(fs::is_empty(fixture.data_dir() / "exports"));
        EXPECT_TRUE(fixture.opener().opened().empty());
    }
}

// Refused at once, on the calling thread, without reading the history: the
// database is held the whole time.
TEST(ExportHistory, AFormatIsRefusedBeforeTheHistoryIsRead) {
    testing::CommandFixture fixture;
    // Must stay alive through the loop. A command that read the history before refusing could not
    // get past this lock, and no answer would be there to compare.
    auto held = fixture.app().state().get<Db>()->lock();
    for (const char* format : {"xml", "CSV", "../x"}) {
        // Stays empty until the callback runs, so a missing answer fails the comparison below.
        std::optional<std::string> answer;
        ASSERT_TRUE(dispatch_command_deferred(fixture.app(), "export_history",
                                              std::string(R"({"format":")") + format + "\"}",
                                              [&](Result<std::string> reply) { answer = reply ? *reply : reply.error(); }));
        // The error itself has no "error: " prefix, unlike the replies of the fixture's call.
        EXPECT_EQ(answer, std::string("formato não suportado: ") + format);
    }
}

// Read and written in slices: every entry once, newest first, the same
// bytes as the file built whole, whatever the format.
TEST(ExportHistory, AHistoryOfManySlicesIsWrittenWholeInOrder) {
    testing::CommandFixture fixture;
    {
        sqlite3* raw = nullptr;
        // Fills the file through a second connection, which is closed again before the app reads
        // the rows.
        ASSERT_EQ(sqlite3_open((fixture.data_dir() / "murenta.db").c_str(), &raw), SQLITE_OK);
        // Counts i from 1 to 4321 in one transaction. Row 7, for example, gets the text ditado 7,
        // "7", 0.7 seconds and the favourite mark. All rows share one creation time, so the time
        // alone cannot settle their order.
        const std::string rows =
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4321) "
            "INSERT INTO transcriptions (text, duration_secs, language, model, favorite, created_at) "
            "SELECT 'ditado ' || i || ', \"' || i || '\"', i / 10.0, 'pt', 'base-q5_1', i % 7 = 0, "
            "'2024-05-06 07:08:09' FROM n; COMMIT;";
        EXPECT_EQ(sqlite3_exec(raw, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    // The lock lasts only for this statement, which leaves the database free for the exports
    // below.
    const auto entries = fixture.app().state().get<Db>()->lock()->list_history(std::nullopt, false);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4321u);
    for (const char* format : {"csv", "json", "txt", "md"}) {
        ::testing::internal::CaptureStdout();
        const std::string reply = fixture.call("export_history", std::string(R"({"format":")") + format + "\"}");
        (void)::testing::internal::GetCapturedStdout();
        // Only a JSON string can be parsed as a path below, so an error reply must stop the test
        // here.
        ASSERT_EQ(reply.front(), '"') << reply;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two files of thousands of
        // rows.
        EXPECT_TRUE(read_file(nlohmann::json::parse(reply).get<std::string>()) == export_text(format, *entries))
            << format;
    }
}

TEST(ExportHistory, AFailedWriteRepliesTheSystemTextAndLeavesNoPartialFile) {
    testing::CommandFixture fixture;
    const fs::path exports = fixture.data_dir() / "exports";
    // Directories in the place of this second's and the next second's file.
    const std::time_t now = std::time(nullptr);
    // Two names are blocked because the second may change between reading the clock and the
    // command's own stamp.
    for (std::time_t when : {now, now + 1}) fs::create_directories(exports / ("murenta-" + stamp_at(when) + ".txt"));
    EXPECT_EQ(fixture.call("export_history", R"({"format":"txt"})"), "error: " + testing::system_error_text(EISDIR));
    // The blocking directories may stay, but a leftover partial file would show up as an entry
    // that is no directory.
    for (const auto& entry : fs::directory_iterator(exports)) EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_TRUE(fixture.opener().opened().empty());

    // The exports folder itself cannot be made.
    testing::CommandFixture blocked;
    fs::create_directories(blocked.data_dir());
    // An ordinary file takes the folder's name, so making the folder fails with EEXIST. The stream
    // is a temporary and closes at the end of the statement.
    std::ofstream(blocked.data_dir() / "exports") << "x";
    EXPECT_EQ(blocked.call("export_history", R"({"format":"txt"})"), "error: " + testing::system_error_text(EEXIST));
}

TEST(LogFrontendError, AppendsStampedLines) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("log_frontend_error", R"({"message":"TypeError: x\n  at y  \n"})"), "null");
    EXPECT_EQ(fixture.call("log_frontend_error", R"({"message":""})"), "null");
    const std::string text = read_file(fixture.data_dir() / "logs" / "frontend-errors.txt");
    // The line breaks inside the raw literal are part of the pattern. Two stamps in one file show
    // that the second call appended, and the indent of the message's second line is kept.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] TypeError: x
  at y
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]
)")))
        << text;

    testing::CommandFixture blocked;
    // A directory in the place of the log file makes opening it for writing fail with EISDIR.
    fs::create_directories(blocked.data_dir() / "logs" / "frontend-errors.txt");
    EXPECT_EQ(blocked.call("log_frontend_error", R"({"message":"m"})"), "error: " + testing::system_error_text(EISDIR));
}

}  // namespace
}  // namespace murenta
