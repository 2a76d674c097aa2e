// A private PulseAudio server for tests and benchmarks that need real audio
// without a sound card: its own runtime and state directories, one null sink
// whose monitor is the capture device, reachable only through its own socket.
// PortAudio reaches it through ALSA's pulse plugin, configured by an ALSA file
// that this object writes and points the process at.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace murenta::testing {

class PrivatePulseServer {
public:
    // ALSA device names that PortAudio lists: the sink's monitor (capture) and
    // the default device (playback to the sink, capture from its monitor).
    static constexpr const char* kMonitorDevice = "murenta_monitor";
    // A source that produces a 440 Hz sine on its own clock, like a live
    // microphone (the monitor of an idle null sink delivers in late blocks).
    static constexpr const char* kSineDevice = "murenta_sine";

    // Starts the server and waits until it answers; throws std::runtime_error
    // with the server's log when it cannot. Sets PULSE_SERVER, XDG_CONFIG_HOME
    // and PULSE_CLIENTCONFIG in this process, so that ALSA (and PortAudio,
    // which must be initialised afterwards) and child processes use it.
    PrivatePulseServer();
    // Stops the server (SIGTERM, then SIGKILL), restores the environment and
    // removes the directory.
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string address() const;

    // Runs a shell command (with this server in its environment); its exit status.
    int run(const std::string& command) const;
    std::string log() const;

private:
    void stop();

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string saved_xdg_config_home_;
    bool had_xdg_config_home_ = false;
};

// 16-bit PCM mono WAV samples as floats (for files made by sox); throws on
// anything else.
struct WavFile {
    unsigned sample_rate = 0;
    std::vector<float> samples;
};
WavFile read_wav_mono16(const std::filesystem::path& path);

}  // namespace murenta::testing
