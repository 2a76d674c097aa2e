// A start that fails, on the real program, as a user who started it from a
// desktop menu meets it: no terminal, only the screen. The history damaged in
// the ways users bring us, or held by another process: the program keeps the
// fatal message on standard error, leaves the file as it was, and shows the
// message in a window of its own that waits for the user. The window's text
// is read the way a screen reader reads it (the accessibility bus).
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/app_home.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/private_display.h"
#include "support/temp_dir.h"
#include "support/x_window.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHome;
using testing::ChildProcess;

constexpr const char* kTitle = "Murenta: erro ao iniciar";
constexpr const char* kFatalPrefix = "Failed to setup app: error encountered during setup hook: ";

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

void run_sql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A history of an earlier run, a few pages long.
void write_history(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::string sql =
        "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL,"
        " duration_secs REAL NOT NULL, language TEXT NOT NULL, model TEXT NOT NULL,"
        " favorite INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);";
    for (int i = 0; i < 200; ++i)
        sql += "INSERT INTO transcriptions (text, duration_secs, language, model, created_at) VALUES ('ditado " +
               std::to_string(i) + " " + std::string(100, 'x') + "', 1.5, 'pt', 'base-q5_1', '2024-05-01 10:00:00');";
    run_sql(file, sql);
}

// The session bus of this test alone, which starts the accessibility bus on
// demand as a desktop session does.
class AccessibilitySession {
public:
    AccessibilitySession() {
        const fs::path services = dir_.path() / "services";
        fs::create_directories(services);
        fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", services / "org.a11y.Bus.service");
        const fs::path runtime = dir_.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path config = dir_.path() / "session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>\n"
                                 "  <listen>unix:path=" << (dir_.path() / "bus").string() << "</listen>\n"
                                 "  <servicedir>" << services.string() << "</servicedir>\n"
                                 "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n";
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{testing::find_program("dbus-daemon"), "--nofork",
                                                                       "--config-file=" + config.string(),
                                                                       "--print-address=1"});
        ok_ = bus_->wait_for_output("unix:", 10s);
    }
    ~AccessibilitySession() {
        if (bus_) bus_->terminate();
    }

    bool ok() const { return ok_; }
    // For the program: this bus, and GTK's accessibility bridge switched on.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> env) const {
        env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        env["NO_AT_BRIDGE"] = "0";
        return env;
    }

private:
    testing::TempDir dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    bool ok_ = false;
};

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// What a screen reader finds in the program's window titled kTitle: the
// texts in the order it reads them, and the button that closes it.
struct DialogSeen {
    std::vector<std::string> texts;
    Accessible close_button;
};

std::string name_of(AtspiAccessible* node) {
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

void read_tree(AtspiAccessible* node, DialogSeen& seen) {
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    if (role == ATSPI_ROLE_LABEL) seen.texts.push_back(name_of(node));
    if (role == ATSPI_ROLE_PUSH_BUTTON && name_of(node) == "Fechar") seen.close_button.reset(g_object_ref(node));
    const int children = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < children; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (child) read_tree(child.get(), seen);
    }
}

std::optional<DialogSeen> read_dialog(pid_t pid) {
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < apps; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (!app || static_cast<pid_t>(atspi_accessible_get_process_id(app.get(), nullptr)) != pid) continue;
        const int windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (int w = 0; w < windows; ++w) {
            Accessible window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            if (!window || name_of(window.get()) != kTitle) continue;
            DialogSeen seen;
            read_tree(window.get(), seen);
            if (seen.close_button && seen.texts.size() >= 2) return seen;
        }
    }
    return std::nullopt;
}

struct FailureCase {
    const char* name;
    std::function<void(const fs::path& file)> spoil;  // makes the history at `file`
    // What holds it while the program starts, if anything.
    std::function<std::shared_ptr<void>(const fs::path& file)> hold;
    std::string reason;  // the database's, that the start ends with
};

// Another process's exclusive transaction on the history, until dropped.
std::shared_ptr<void> hold_exclusive_lock(const fs::path& file) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    return std::shared_ptr<sqlite3>(other, [](sqlite3* db) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
}

class StartupFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "Xvfb or openbox did not start";
        display.make_default();
        // After the display: the accessibility bus announces itself on it.
        session = std::make_unique<AccessibilitySession>();
        ASSERT_TRUE(session->ok()) << "the session bus did not start";
        ASSERT_EQ(atspi_init(), 0) << "no accessibility bus";
    }
    void TearDown() override {
        atspi_exit();
        session.reset();
    }

    testing::PrivateDisplay display;
    std::unique_ptr<AccessibilitySession> session;
};

TEST_F(StartupFailure, AHistoryThatCannotBeOpenedIsToldInAWindowThatWaitsAndTheFileIsLeftAsItWas) {
    const auto random_bytes = [](std::size_t count) {
        std::mt19937 generator(27);
        std::string bytes(count, '\0');
        for (char& byte : bytes) byte = static_cast<char>(generator());
        return bytes;
    };
    const FailureCase cases[] = {
        {"truncated",
         [](const fs::path& file) {
             write_history(file);
             fs::resize_file(file, fs::file_size(file) / 2);
         },
         {}, "database disk image is malformed"},
        {"zeroed-header",
         [](const fs::path& file) {
             write_history(file);
             std::string bytes = read_bytes(file);
             std::fill(bytes.begin(), bytes.begin() + 100, '\0');
             write_bytes(file, bytes);
         },
         {}, "file is not a database"},
        {"random-bytes", [&](const fs::path& file) { write_bytes(file, random_bytes(8192)); }, {},
         "file is not a database"},
        {"png", [](const fs::path& file) { write_bytes(file, read_bytes(MURENTA_ICON_PNG)); }, {},
         "file is not a database"},
        {"directory", [](const fs::path& file) { fs::create_directories(file / "dentro"); }, {},
         "unable to open database file"},
        {"locked", write_history, hold_exclusive_lock, "database is locked"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppHome home;
        const fs::path file = home.data_dir() / "murenta.db";
        c.spoil(file);
        const bool directory = fs::is_directory(file);
        const std::string before = directory ? "" : read_bytes(file);
        // Taken last: closing any descriptor of the file in this process
        // would drop this process's locks on it.
        std::shared_ptr<void> held = c.hold ? c.hold(file) : nullptr;

        ChildProcess program({MURENTA_BINARY}, session->environment(home.environment()));
        std::optional<DialogSeen> seen;
        testing::eventually([&] { return (seen = read_dialog(program.pid())).has_value() || !program.running(); },
                            60s, 100ms);
        ASSERT_TRUE(seen) << "no window with the message; standard error:\n"
                          << program.standard_error() << "standard output:\n" << program.standard_output();
        const std::string fatal = kFatalPrefix + c.reason;
        EXPECT_EQ(program.standard_error(), fatal + "\n");
        // The window waits for the user: the program is still there.
        EXPECT_TRUE(program.running());
        ASSERT_EQ(seen->texts.size(), 2u);
        EXPECT_EQ(seen->texts[0], "O Murenta não pôde iniciar");
        EXPECT_EQ(seen->texts[1], "Não foi possível abrir o histórico:\n" + file.string() + "\n\n" + fatal +
                                      "\n\nO programa será encerrado quando esta mensagem for fechada.");

        testing::XDisplay x;
        const unsigned long window = x.wait_for_window(program.pid(), kTitle, 10s);
        ASSERT_NE(window, 0u);
        EXPECT_EQ(x.find_window(program.pid(), "Murenta"), 0u) << "the main window stands behind the message";
        // Mapped is not yet drawn: a busy machine paints it a little later.
        testing::Capture capture;
        const bool drawn = testing::eventually(
            [&] {
                capture = x.capture(window);
                return !capture.empty() && capture.colours(0, 0, capture.width, capture.height) > 10;
            },
            10s, 100ms);
        ASSERT_FALSE(capture.empty());
        EXPECT_TRUE(drawn) << "a blank window";
        EXPECT_TRUE(capture.save_png(testing::shots_dir() / (std::string("startup-failure-") + c.name + ".png")));

        // The user closes it with its button; the program ends as before.
        ASSERT_TRUE(atspi_action_do_action(ATSPI_ACTION(seen->close_button.get()), 0, nullptr));
        const auto code = program.wait_for_exit(30s);
        ASSERT_TRUE(code.has_value()) << "the program did not end once the message was closed";
        EXPECT_EQ(*code, 101);
        held.reset();
        if (directory) {
            EXPECT_TRUE(fs::is_directory(file));
            EXPECT_TRUE(fs::is_directory(file / "dentro"));
        } else {
            EXPECT_TRUE(read_bytes(file) == before) << "the history's bytes changed";
        }
        EXPECT_FALSE(fs::exists(home.data_dir() / "murenta.db-journal"));
    }
}

// Where no display can be opened there is nothing to show: the message alone,
// and the process ends at once.
TEST(StartupFailureWithoutADisplay, EndsWithTheMessageAlone) {
    AppHome home;
    home.write_data_file("murenta.db", std::string(4096, 'x'));
    auto env = home.environment();
    env["DISPLAY"] = "";
    ChildProcess program({MURENTA_BINARY}, env);
    const auto code = program.wait_for_exit(60s);
    ASSERT_TRUE(code.has_value()) << "the program waits for something with no display to show it on";
    EXPECT_EQ(*code, 101);
    EXPECT_EQ(program.standard_error(),
              "error while running Murenta: cannot open the display (DISPLAY not set or unreachable)\n");
}

}  // namespace
}  // namespace murenta
