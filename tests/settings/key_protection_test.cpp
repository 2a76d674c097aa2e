// The Linux key protection: the cipher, the file store used where no Secret
// Service answers, a real Secret Service (gnome-keyring on a private bus) when
// it can be started, and settings.json through the real protector.
#include "platform/linux/aes_gcm_key_protector.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/protection_secret_stores.h"
#include "settings/settings_file.h"
#include "support/patience.h"
#include "support/temp_dir.h"

extern char** environ;

namespace murenta {
namespace {

namespace fs = std::filesystem;

ProtectionSecret random_secret() {
    ProtectionSecret secret;
    RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size()));
    return secret;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the set-uid, set-gid and sticky bits, so the tests compare the nine read, write
// and execute bits alone.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(AesGcmSeal, RoundTripAndRefusals) {
    const ProtectionSecret secret = random_secret();
    for (const std::string clear : {"sk-proj-abc123", "", "chave com acentuação ✓"}) {
        const auto sealed = seal_api_key(secret, clear);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(sealed->starts_with(protected_key_mark));
        // Searching for an empty string matches at position 0, so this check would fail for the
        // empty key although nothing leaked.
        if (!clear.empty()) {
            EXPECT_EQ(sealed->find(clear), std::string::npos);
        }
        EXPECT_EQ(open_api_key(secret, sealed.value()).value(), clear);
        EXPECT_NE(seal_api_key(secret, clear).value(), sealed.value());  // a fresh nonce each time
    }
    const std::string sealed = seal_api_key(secret, "sk-proj-abc123").value();
    EXPECT_FALSE(open_api_key(random_secret(), sealed));  // another user's secret
    std::string tampered = sealed;
    // The new character differs from the old one yet stays in the Base64 alphabet, so the text
    // still decodes and the GCM tag check has to refuse it. Index 20 starts the sixth group of
    // four, so the change lands in decoded byte 15.
    tampered[protected_key_mark.size() + 20] = tampered[protected_key_mark.size() + 20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(open_api_key(secret, tampered));
    // Cutting four characters removes one whole Base64 group, so what remains is well formed but
    // its end is missing.
    EXPECT_FALSE(open_api_key(secret, sealed.substr(0, sealed.size() - 4)));
    EXPECT_FALSE(open_api_key(secret, std::string(protected_key_mark) + "not base64!"));
    // Text without the mark is refused, not handed back as if it were already open. Accepting
    // clear keys is left to the loading of settings.
    EXPECT_FALSE(open_api_key(secret, "sk-proj-abc123"));
    const auto failure = open_api_key(random_secret(), sealed);
    EXPECT_EQ(failure.error(), "não foi possível abrir a chave de API protegida");
}

TEST(ProtectionSecretFile, DefaultPathFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv runs, since that may invalidate the pointer from getenv. The optional
    // keeps "unset" apart from "set to empty" for the restore below.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    // EXPECT rather than ASSERT: a failed ASSERT would return here and leave the variable changed
    // for later tests.
    EXPECT_EQ(default_protection_secret_file(), "/srv/config/com.murenta.app/protection-secret");
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// No Secret Service answers on this bus address, so the secret goes to the file.
class FileFallback : public ::testing::Test {
protected:
    // Nothing listens on that socket path, so connecting fails and the tests do not reach the
    // keyring of the user running them.
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str(), 1); }

    // The purpose is the same for every caller, so the file alone decides which secret is used:
    // the same path acts as the same user, another path as another machine.
    ProtectionSecretStores stores(const fs::path& file) const {
        ProtectionSecretStores s;
        s.secret_service_purpose = "test-file-fallback";
        s.fallback_file = file;
        return s;
    }

    murenta::testing::TempDir temp_;
};

TEST_F(FileFallback, KeepsTheSecretInAnOwnerOnlyFile) {
    const fs::path file = temp_.path() / "config" / "com.murenta.app" / "protection-secret";
    auto protector = make_user_key_protector(stores(file));
    // Must come before the first protect(), which creates the file and would hide a secret wrongly
    // made by unprotect().
    EXPECT_FALSE(protector->unprotect(std::string(protected_key_mark) + "AAAA"));
    EXPECT_FALSE(fs::exists(file));  // opening never creates a secret

    ::testing::internal::CaptureStdout();
    // The capture spans this call alone and the log is compared whole, so protect() must print
    // exactly one line, naming where the secret went.
    const auto sealed = protector->protect("sk-file");
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(log, "[murenta] proteção das chaves de API: Secret Service indisponível, segredo guardado no arquivo " +
                       file.string() + "\n");
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(file.parent_path()), fs::perms::owner_all);
    // 32 bytes make 11 groups of four characters, padding included. A trailing newline would make
    // it 45.
    EXPECT_EQ(read_file(file).size(), 44u);  // Base64 of 32 bytes
    EXPECT_EQ(protector->unprotect(sealed.value()).value(), "sk-file");

    // A new process finds the same secret; another machine's file cannot open it.
    EXPECT_EQ(make_user_key_protector(stores(file))->unprotect(sealed.value()).value(), "sk-file");
    const auto elsewhere = make_user_key_protector(stores(temp_.path() / "other" / "protection-secret"));
    // Gives this store a secret of its own first. Without it, the refusal below could come from
    // having no secret at all instead of the wrong one.
    ASSERT_TRUE(elsewhere->protect("x"));
    EXPECT_FALSE(elsewhere->unprotect(sealed.value()));
}

TEST_F(FileFallback, SettingsFileNeverHoldsTheKeyInClear) {
    const fs::path data_dir = temp_.path() / "data" / "com.murenta.app";
    fs::create_directories(data_dir);
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // load_settings reads it.
    std::ofstream(data_dir / "settings.json") << R"({"cloudStt": {"keys": [{"id": "k1", "apiKey": "sk-legacy-clear"}]}})";
    auto protector = make_user_key_protector(stores(temp_.path() / "config" / "protection-secret"));

    // A key without the mark is taken as clear text, so such a file still loads; the next save
    // writes it sealed.
    Settings settings = load_settings(data_dir, *protector);
    ASSERT_EQ(settings.cloud_stt.keys.at(0).api_key, "sk-legacy-clear");
    ASSERT_TRUE(save_settings(data_dir, settings, *protector));
    const std::string text = read_file(data_dir / "settings.json");
    EXPECT_EQ(text.find("sk-legacy-clear"), std::string::npos);
    // Together with the check above, this shows that the key was replaced by its sealed form and
    // not merely dropped.
    EXPECT_NE(text.find(protected_key_mark), std::string::npos);
    EXPECT_EQ(load_settings(data_dir, *protector), settings);

    // The same file on a machine with another secret: the key is kept, unusable.
    auto stranger = make_user_key_protector(stores(temp_.path() / "stranger" / "protection-secret"));
    Settings elsewhere = load_settings(data_dir, *stranger);
    EXPECT_EQ(elsewhere.cloud_stt.keys.at(0).api_key, "");
    ASSERT_TRUE(save_settings(data_dir, elsewhere, *stranger));
    // This protector cannot open the key, and a new sealing would differ because of its fresh
    // nonce, so identical text means the sealed form was carried through untouched. Writing the
    // empty api_key instead would destroy the key for the first machine.
    EXPECT_EQ(read_file(data_dir / "settings.json"), text);
}

// A child process of this test, stopped and reaped at the end.
class Child {
public:
    Child() = default;
    // Two owners of one pid would both signal and reap it, and by the second time the number could
    // belong to another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Runs argv with stdin from stdin_fd and fd 3 to out_fd (each when >= 0).
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd, int out_fd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 in the child stay open across exec, while the pipe ends
        // themselves are close-on-exec. The child therefore gets the pipe only as descriptor 0 or
        // 3.
        if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 3);
        std::vector<char*> args;
        // The C interface wants char* but does not write to the strings. The pointers borrow from
        // argv and env, which outlive the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid is unspecified, so it is reset to keep stop() from
        // signalling an unrelated process.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    void stop() {
        // Also guards kill() itself: a pid of 0 would signal this process's own group, and -1
        // every process it may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Gives the child up to 50 × 20 ms, about one second, to end by itself. waitpid returns 0
        // while it still runs and reaps it once it has ended.
        for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the loop already reaped the child, this returns -1, not 0, and SIGKILL is skipped.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Makes a second call harmless: TearDown stops the child and the destructor then calls
        // stop() again.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A private session bus with gnome-keyring's Secret Service, all under a
// temporary folder. No service activation, so nothing but what the fixture
// starts runs on it. With a login keyring, the keyring is created unlocked;
// without one the service answers but has no default collection.
class RealSecretService : public ::testing::Test {
protected:
    // Starts the bus, reads its address, starts the keyring on it, points this process at the same
    // bus and polls until the service answers. A skip returns from this helper only, so each test
    // must check IsSkipped() before going on.
    void start_keyring(bool with_login_keyring) {
        // GDBus keeps its first session-bus connection for the whole process.
        static int buses_started_in_this_process = 0;
        // The counter is shared by the tests of this fixture: the first sees 0 and proceeds, the
        // next sees 1 and skips. It is raised before the other checks, so an attempt that is
        // skipped later counts too.
        if (buses_started_in_this_process++ > 0)
            GTEST_SKIP() << "one private session bus per process: run this test on its own (ctest does)";
        const fs::path root = temp_.path();
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        std::ofstream(root / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (root / "bus").string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring-daemon is not installed";

        int address_pipe[2];
        ASSERT_EQ(::pipe2(address_pipe, O_CLOEXEC), 0);
        const bool bus_started = bus_.start({"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string(),
                                             "--print-address=3"},
                                            {"PATH=/usr/bin:/bin"}, -1, address_pipe[1]);
        ::close(address_pipe[1]);
        // The write end was closed in this process first. If the daemon exits without printing,
        // read() then returns 0 and the loop ends instead of blocking forever.
        std::string address;
        char c;
        while (bus_started && ::read(address_pipe[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(address_pipe[0]);
        // Covers both a failed spawn and a daemon that quit before printing its address.
        if (address.empty()) GTEST_SKIP() << "a private D-Bus session bus could not be started";

        // This is the child's whole environment, nothing is inherited. HOME and the XDG folders
        // point into the temporary folder, so the keyring files are created there and not in the
        // real home.
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root.string(),
                                              "XDG_DATA_HOME=" + (root / "data").string(),
                                              "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                              "DBUS_SESSION_BUS_ADDRESS=" + address};
        std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (with_login_keyring) argv.push_back("--unlock");
        int password_pipe[2];
        ASSERT_EQ(::pipe2(password_pipe, O_CLOEXEC), 0);
        const bool keyring_started = keyring_.start(argv, env, password_pipe[0], -1);
        ::close(password_pipe[0]);
        // The four bytes fit in the pipe's buffer, and closing the write end afterwards marks the
        // end of the password. The "!" is there because GCC still warns about an ignored result
        // under a plain void cast.
        if (keyring_started && with_login_keyring) (void)!::write(password_pipe[1], "test", 4);
        ::close(password_pipe[1]);
        if (!keyring_started) GTEST_SKIP() << "gnome-keyring-daemon could not be started";

        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + testing::patient(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            // The service can answer before its login keyring exists, and a secret protected at
            // that point would go to the file. Waiting for login.keyring keeps the keyring test
            // from racing with that.
            const bool keyring_ready = !with_login_keyring || fs::exists(root / "data" / "keyrings" / "login.keyring");
            // The probe is a lookup under its own purpose, so it stores nothing. It must come
            // after the setenv above, because the first connection fixes the bus for the whole
            // process.
            if (keyring_ready && protection_store::secret_service_lookup("test-probe").answered) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        GTEST_SKIP() << "gnome-keyring's Secret Service did not answer on the private bus";
    }

    void TearDown() override {
        // The keyring is a client of the bus, so it goes first. After a skip, a child that was not
        // started has no pid and its stop() does nothing.
        keyring_.stop();
        bus_.stop();
    }

    ProtectionSecretStores stores() const {
        ProtectionSecretStores s;
        s.secret_service_purpose = "test-real-service";
        s.fallback_file = temp_.path() / "config" / "protection-secret";
        return s;
    }

    // Returns what protect() printed and puts the sealed key in sealed, which stays unchanged on
    // failure. EXPECT is used because ASSERT needs a function returning void.
    std::string protect_and_log(KeyProtector& protector, std::string& sealed) {
        ::testing::internal::CaptureStdout();
        auto result = protector.protect("sk-keyring");
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result) << result.error();
        if (result) sealed = result.value();
        return log;
    }

    // Declared first so that it is destroyed last: both children are stopped before the folder
    // with their socket and keyring files goes away.
    murenta::testing::TempDir temp_;
    Child bus_;
    Child keyring_;
};

TEST_F(RealSecretService, KeepsTheSecretInTheKeyring) {
    start_keyring(true);
    if (IsSkipped()) return;
    auto protector = make_user_key_protector(stores());
    std::string sealed;
    EXPECT_EQ(protect_and_log(*protector, sealed),
              "[murenta] proteção das chaves de API: segredo guardado no Secret Service\n");
    EXPECT_FALSE(fs::exists(stores().fallback_file));
    // A new protector has no secret in memory, and the line above showed there is no file, so the
    // secret has to come from the keyring.
    EXPECT_EQ(make_user_key_protector(stores())->unprotect(sealed).value(), "sk-keyring");
}

TEST_F(RealSecretService, WithoutADefaultKeyringUsesTheFile) {
    start_keyring(false);
    if (IsSkipped()) return;
    auto protector = make_user_key_protector(stores());
    std::string sealed;
    // Unlike the FileFallback log, this one does not call the Secret Service unavailable: it
    // answered, but had no default collection to store into.
    EXPECT_EQ(protect_and_log(*protector, sealed),
              "[murenta] proteção das chaves de API: segredo guardado no arquivo " + stores().fallback_file.string() +
                  "\n");
    EXPECT_TRUE(fs::exists(stores().fallback_file));
    EXPECT_EQ(make_user_key_protector(stores())->unprotect(sealed).value(), "sk-keyring");
}

}  // namespace
}  // namespace murenta
