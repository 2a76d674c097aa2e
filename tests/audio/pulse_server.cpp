/*
 * Starts a throwaway pulseaudio process in its own temporary directory, and reads WAV files into
 * float samples. Construction writes the server and client configuration, forks the server,
 * redirects this process's environment to it, then polls until the server answers. One teardown
 * routine, stop(), serves both the destructor and the constructor's failures while it waits. The
 * directory holds the socket, configuration and log, so the log must be read before teardown. The
 * environment is changed for the whole process, so audio clients in it must be initialised after
 * construction.
 */
#include "audio/pulse_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/patience.h"

namespace murenta::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Throws if the file can't be opened or the write fails, since the stream stays in a failed state
// either way.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

PrivatePulseServer::PrivatePulseServer() {
    // The server's socket path must fit a unix socket address (108 bytes).
    fs::path base = fs::temp_directory_path();
    // At 60 characters the socket path still fits: 60 + 21 for the directory name with its slash +
    // 11 for "/run/native" is 92.
    if (base.string().size() > 60) base = "/tmp";
    std::string pattern = (base / "murenta-pulse-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so afterwards pattern holds the real
    // directory name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (const char* sub : {"run", "state", "cfg/pulse", "cfg/alsa"}) fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    // Must stay the same path that address() builds, because run() reaches the server through that
    // one.
    const std::string socket = (dir_ / "run" / "native").string();
    // The default source is the sink's own monitor, so whatever is played to the default device
    // can be captured again from it.
    write_file(dir_ / "server.pa",
               "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
               "load-module module-null-sink sink_name=murenta_sink rate=48000 channels=2\n"
               "load-module module-sine-source source_name=murenta_sine rate=48000 frequency=440\n"
               "set-default-sink murenta_sink\n"
               "set-default-source murenta_sink.monitor\n");
    write_file(dir_ / "cfg/pulse/client.conf", "autospawn = no\n");
    const std::string server = "\"unix:" + socket + "\"";
    write_file(dir_ / "cfg/alsa/asoundrc",
               "pcm.!default { type pulse server " + server +
                   " hint { show on description \"Murenta test default\" } }\n"
                   "ctl.!default { type pulse server " + server + " }\n"
                   "pcm." + kMonitorDevice + " { type pulse server " + server +
                   " device \"murenta_sink.monitor\" hint { show on description \"Murenta test monitor\" } }\n"
                   "pcm." + kSineDevice + " { type pulse server " + server +
                   " device \"murenta_sine\" hint { show on description \"Murenta test sine source\" } }\n");

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    const std::string program = find_program("pulseaudio");
    // -n skips the default script and -F loads the one written above, so only those modules are
    // present. An idle time of -1 keeps the server alive between clients.
    std::vector<std::string> args{program,
                                  "--daemonize=no",
                                  "--system=false",
                                  "-n",
                                  "-F",
                                  (dir_ / "server.pa").string(),
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--realtime=no",
                                  "--high-priority=no",
                                  "--disable-shm=yes",
                                  "--log-target=stderr",
                                  "--log-level=notice"};
    // This is the server's whole environment: execve passes it in place of the test's own
    // variables.
    std::vector<std::string> env{
        "HOME=" + dir_.string(),
        "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "PULSE_RUNTIME_PATH=" + (dir_ / "run").string(),
        "PULSE_STATE_PATH=" + (dir_ / "state").string(),
        // No session bus and no display: nothing is registered or autolaunched.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
        "PATH=/usr/bin:/bin",
        "LANG=C",
    };
    // These pointers refer into args and env, which must stay unchanged until execve. Both arrays
    // end with a null pointer, as execve requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log_path = (dir_ / "server.log").string();
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The server dies with the test process, even when that one crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come. The
        // changed parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    // Read before setenv below overwrites it. The flag tells an unset variable from an empty one,
    // so stop() can restore either.
    had_xdg_config_home_ = std::getenv("XDG_CONFIG_HOME") != nullptr;
    if (had_xdg_config_home_) saved_xdg_config_home_ = std::getenv("XDG_CONFIG_HOME");
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_ / "cfg/pulse/client.conf").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);

    const auto until = std::chrono::steady_clock::now() + patient(15s);
    for (;;) {
        int status = 0;
        // A server that exits early, or an execve that failed with 127, is noticed on the next
        // pass instead of at the deadline. The child is reaped here, so pid_ is cleared to keep
        // stop() from signalling a pid that may be reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string text = log();
            stop();
            throw std::runtime_error("pulseaudio exited at start:\n" + text);
        }
        // The socket file can appear before the server answers, so pactl has the last word;
        // checking the file first avoids starting a shell in vain.
        if (fs::exists(socket) && run("pactl info >/dev/null 2>&1") == 0) break;
        if (std::chrono::steady_clock::now() > until) {
            // Log first, since stop() deletes it. stop() is called by hand because a constructor
            // that throws doesn't run the destructor.
            const std::string text = log();
            stop();
            throw std::runtime_error("pulseaudio did not answer in " + std::to_string(patient(15s).count() / 1000) +
                                     " s:\n" + text);
        }
        std::this_thread::sleep_for(50ms);
    }
}

PrivatePulseServer::~PrivatePulseServer() { stop(); }

void PrivatePulseServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + 3s;
        int status = 0;
        // Zero means the child is still running; its pid, or -1 on error, ends the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_CLIENTCONFIG");
    if (had_xdg_config_home_)
        ::setenv("XDG_CONFIG_HOME", saved_xdg_config_home_.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    // Clearing dir_ makes a second call skip the removal. Removal errors are ignored because this
    // also runs from the destructor.
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::string PrivatePulseServer::address() const { return "unix:" + (dir_ / "run" / "native").string(); }

int PrivatePulseServer::run(const std::string& command) const {
    // The prefix assignment covers only the first simple command of the line; later ones inherit
    // the variable set by the constructor.
    const std::string full = "PULSE_SERVER='" + address() + "' " + command;
    const int status = std::system(full.c_str());
    // Returns -1 when no shell could be started or the shell itself was ended by a signal;
    // otherwise the exit status, such as 3 for "exit 3".
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Gives an empty string when the log file doesn't exist.
std::string PrivatePulseServer::log() const {
    std::ifstream in(dir_ / "server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WavFile read_wav_mono16(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // memcpy reads at any alignment. Bytes are taken in the machine's order, which matches WAV on
    // little-endian hosts.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    WavFile wav;
    std::size_t at = 12;
    bool format_ok = false;
    // Each chunk is a 4-byte name, a 4-byte size and its content; unknown chunks are stepped over.
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
            // Format tag 1 is PCM, followed by one channel and, 14 bytes into the content, 16 bits
            // per sample.
            format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u16(at + 22) == 16;
            wav.sample_rate = u32(at + 12);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // Also thrown when the data comes before any format chunk.
            if (!format_ok) throw std::runtime_error("not 16-bit PCM mono: " + path.string());
            // Limited to the bytes really present: a declared size of 10 with 7 bytes left gives 3
            // samples. Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
            const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            for (std::size_t i = 0; i < count; ++i)
                wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(at + 8 + 2 * i))) / 32768.0f);
            return wav;
        }
        // Chunks are padded to even length: a size of 5 advances by 14.
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data in " + path.string());
}

}  // namespace murenta::testing
