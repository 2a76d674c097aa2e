// The interface error log and the export folder against what else may sit
// there: a FIFO or a device in place of the log, and the hidden temporaries
// that killed exports left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include "commands/command_fixture.h"
#include "commands/export.h"
#include "core/unique_fd.h"
#include "support/file_size_limit.h"
#include "support/patience.h"
#include "support/system_text.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The command on a thread of its own, so that a call that blocks fails the
// test instead of hanging it; `unblock` then frees it.
std::string call_or_report_blocking(testing::CommandFixture& fixture, const std::string& args,
                                    const std::function<void()>& unblock) {
    auto reply = std::async(std::launch::async, [&] { return fixture.call("log_frontend_error", args); });
    if (reply.wait_for(testing::patient(std::chrono::seconds(20))) == std::future_status::ready) return reply.get();
    unblock();
    (void)reply.get();
    return "blocked";
}

TEST(LogFrontendError, WritesOnlyARegularFileAndNeverBlocks) {
    const std::string refused = "error: frontend-errors.txt não é um arquivo comum";
    const std::string is_a_directory = "error: " + testing::system_error_text(EISDIR);
    enum class Kind { fifo_without_reader, fifo_with_reader, device, directory_link };
    const struct {
        const char* name;
        Kind kind;
        const char* reply;
    } cases[] = {
        {"a FIFO nobody reads", Kind::fifo_without_reader, refused.c_str()},
        {"a FIFO that is read", Kind::fifo_with_reader, refused.c_str()},
        {"a link to a device", Kind::device, refused.c_str()},
        {"a link to a directory", Kind::directory_link, is_a_directory.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CommandFixture fixture;
        const fs::path logs = fixture.data_dir() / "logs";
        fs::create_directories(logs);
        const fs::path log = logs / "frontend-errors.txt";
        std::optional<UniqueFd> reader;
        switch (c.kind) {
            case Kind::fifo_without_reader:
            case Kind::fifo_with_reader:
                ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                if (c.kind == Kind::fifo_with_reader) reader.emplace(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
                break;
            case Kind::device: fs::create_symlink("/dev/null", log); break;
            case Kind::directory_link: fs::create_directory_symlink(logs, log); break;
        }
        const std::string reply = call_or_report_blocking(fixture, R"({"message":"boom"})", [&] {
            UniqueFd unblocking(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
        });
        EXPECT_EQ(reply, c.reply);
        if (reader) {
            char byte;
            EXPECT_EQ(::read(reader->get(), &byte, 1), 0) << "something was written into the FIFO";
        }
        // Once a regular file is back, the lines go there again.
        reader.reset();
        fs::remove(log);
        EXPECT_EQ(fixture.call("log_frontend_error", R"({"message":"de novo"})"), "null");
        EXPECT_TRUE(read_file(log).ends_with("] de novo\n")) << read_file(log);
    }
}

// A full disk cuts the line short or refuses it: the cut is taken back, the
// log keeps whole lines, and the command still succeeds.
TEST(LogFrontendError, AWriteThatFailsIsIgnored) {
    const std::string earlier = "[2026-12-16 10:00:00] uma linha anterior\n";
    const struct {
        const char* name;
        rlim_t room;  // bytes that still fit after the earlier line
    } cases[] = {{"no room at all", 0}, {"room for part of the line", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CommandFixture fixture;
        const fs::path logs = fixture.data_dir() / "logs";
        fs::create_directories(logs);
        std::ofstream(logs / "frontend-errors.txt") << earlier;
        const std::string reply = [&] {
            const testing::FileSizeLimit full_disk(earlier.size() + c.room);
            return fixture.call("log_frontend_error", R"({"message":"TypeError: não coube"})");
        }();
        EXPECT_EQ(reply, "null");
        EXPECT_EQ(read_file(logs / "frontend-errors.txt"), earlier);
        EXPECT_EQ(fs::status(logs / "frontend-errors.txt").type(), fs::file_type::regular);

        EXPECT_EQ(fixture.call("log_frontend_error", R"({"message":"de novo"})"), "null");
        const std::string text = read_file(logs / "frontend-errors.txt");
        EXPECT_TRUE(text.starts_with(earlier) && text.ends_with("] de novo\n")) << text;
    }
}

TEST(ExportTemporary, KnowsTheNamesOfOurTemporariesOnly) {
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {".murenta-20261216-160000.csv.Ab12Zz", true},
        {".murenta-20261216-160000.json.000000", true},
        {".murenta-20261216-160000.txt.xXxXxX", true},
        {".murenta-20261216-160000.md.q1w2e3", true},
        {"murenta-20261216-160000.csv", false},           // an export itself
        {".murenta-20261216-160000.csv", false},          // no suffix
        {".murenta-20261216-160000.csv.Ab12Z", false},    // five letters
        {".murenta-20261216-160000.csv.Ab12Zzz", false},  // seven
        {".murenta-20261216-160000.csv.Ab-2Zz", false},
        {".murenta-20261216-160000.pdf.Ab12Zz", false},   // no format of ours
        {".murenta-20261216-160000.CSV.Ab12Zz", false},
        {".murenta-2026121-1600000.csv.Ab12Zz", false},
        {".murenta-20261216_160000.csv.Ab12Zz", false},
        {".settings.json.Ab12Zz", false},
        {".murenta-.csv.Ab12Zz", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_export_temporary(c.name), c.ours) << c.name;
}

TEST(ExportHistory, SweepsTheTemporariesOfKilledExports) {
    testing::CommandFixture fixture;
    const fs::path exports = fixture.data_dir() / "exports";
    fs::create_directories(exports);
    const auto put = [&](const std::string& name) {
        std::ofstream(exports / name) << "1,\"2026-12-16 10:00:00\",1.0,pt,base-q5_1,0,\"histórico privado\"\n";
    };
    // Left by exports killed before their rename, each with a name of its own.
    put(".murenta-20240101-000000.csv.AbC123");
    put(".murenta-20251231-235959.json.zzzzzz");
    put(".murenta-20261216-120000.md.000000");
    // Not ours: kept.
    put("notas.txt");
    put(".murenta-20240101-000000.pdf.AbC123");
    fs::create_directory(exports / ".murenta-20240101-000000.txt.Dir123");
    fs::create_symlink("notas.txt", exports / ".murenta-20240101-000000.txt.Lnk123");
    // Another instance's export in progress holds its temporary locked (locks
    // belong to open files, so a second open stands for that process).
    put(".murenta-20261216-120001.csv.InUse1");
    const UniqueFd in_progress(::open((exports / ".murenta-20261216-120001.csv.InUse1").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(in_progress.get(), LOCK_EX | LOCK_NB), 0);

    ::testing::internal::CaptureStdout();
    const std::string reply = fixture.call("export_history", R"({"format":"txt"})");
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_EQ(reply.front(), '"') << reply;

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exports)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], ".murenta-20240101-000000.pdf.AbC123");
    EXPECT_EQ(names[1], ".murenta-20240101-000000.txt.Dir123");
    EXPECT_EQ(names[2], ".murenta-20240101-000000.txt.Lnk123");
    EXPECT_EQ(names[3], ".murenta-20261216-120001.csv.InUse1");
    EXPECT_TRUE(names[4].starts_with("murenta-") && names[4].ends_with(".txt")) << names[4];
    EXPECT_EQ(names[5], "notas.txt");
}

}  // namespace
}  // namespace murenta
