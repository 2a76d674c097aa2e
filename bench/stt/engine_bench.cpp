// SttEngine against whisper.cpp's own whisper-cli on one scripted model with
// the real base dimensions (512 state, 6 + 6 layers, q5_1): the encoder does
// the real model's work and both sides decode the same short text with the
// same decoding (greedy, best of 1, 4 threads, "pt", the same prompt).
// Prints the transcription times, their ratio, the load times and the peak
// memory of each side.
//
//   stt_engine_bench [runs] [whisper-cli]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "scripted_model.h"
#include "stt/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Has to hold the same words as kScript, the pieces the model is made to say, without the bars and
// the leading space. Both sides are checked against it, so a change to one needs the same change
// to the other.
constexpr const char* kText = "olá mundo isto é um teste";
constexpr const char* kScript = " olá| mundo| isto| é| um| teste";
constexpr const char* kLanguage = "pt";
constexpr const char* kPrompt = "Murenta ditado";
constexpr int kSampleRate = 16000;
constexpr double kAudioSeconds = 5.0;

// Owns a fresh directory and removes it with its contents on destruction. It cannot be copied, as
// two owners would both delete the same path.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_
        // is taken from it after the call.
        std::string pattern = (fs::temp_directory_path() / "murenta-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // Failures are ignored because an exception must not leave a destructor, least of all
        // while another one is unwinding.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A voice-like signal: a few harmonics under a slow envelope, and some noise.
std::vector<int16_t> test_audio() {
    // 5 s at 16,000 samples a second gives 80,000 samples.
    std::vector<int16_t> pcm(static_cast<size_t>(kAudioSeconds * kSampleRate));
    // A fixed seed makes the audio the same in every run of the bench, so figures can be compared
    // between runs.
    uint32_t noise = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        double v = 0;
        // 140, 280, 420 and 560 Hz at strengths 1, 1/2, 1/3 and 1/4.
        for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
        // A linear congruential step; unsigned arithmetic wraps at 32 bits by definition, so the
        // overflow is intended.
        noise = noise * 1664525u + 1013904223u;
        // The low eight bits, the least random ones of such a generator, are dropped. The other 24
        // give a value from 0 up to 1, so the noise stays within ±0.005.
        v = 0.25 * envelope * v + 0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
        // The harmonics add up to at most 2.083, which makes 0.521 after scaling. The clamp
        // therefore does not bite now, but it keeps a louder signal from overflowing 16 bits.
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
    return pcm;
}

// Writes the 44-byte header of a mono 16-bit PCM file and then the samples. Numbers are copied as
// they lie in memory, which suits WAV only on a little-endian machine.
void write_wav(const fs::path& path, const std::vector<int16_t>& pcm) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data_bytes = static_cast<uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 for the rest of the header plus the data.
    // For 80,000 samples that is 36 + 160,000 = 160,036.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    // Length of the format block, whose fields follow in fixed order: PCM, one channel, sample
    // rate, bytes per second (32,000), bytes per frame and bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(kSampleRate);
    u32(kSampleRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(pcm.data()), data_bytes);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// With an even count it averages the two middle values, so {4, 1, 3, 2} gives 2.5. The list must
// not be empty, because the index before the middle would wrap round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CliRun {
    double load_ms = 0;
    double transcribe_ms = 0;  // whisper-cli's total time less its load
    double peak_mb = 0;
    bool text_ok = false;
};

// Runs `args` with stdout and stderr into files; returns its rusage.
rusage run_child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child leaves through _exit on every failure, so it does not flush a copy of the parent's
    // stdio buffers. Status 127 reaches the parent as a failed run.
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which live until execv replaces the process.
        // The list must end in a null pointer.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Returns only if it fails. There is no search through PATH, so the first argument has to
        // be a path to the program.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would report the largest child so
    // far, which could be the process that wrote the model.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("whisper-cli failed:\n" + read_text(err));
    }
    return usage;
}

CliRun run_cli(const std::string& cli, const fs::path& model, const fs::path& wav, const fs::path& dir) {
    // The transcript is looked for in one file and the timings in the other. Each run truncates
    // both, so nothing from an earlier run can be read by mistake.
    const fs::path out = dir / "cli.out", err = dir / "cli.err";
    const rusage usage = run_child({cli, "-m", model.string(), "-f", wav.string(), "-t", "4", "-bo", "1", "-bs", "1",
                                    "-l", kLanguage, "--prompt", kPrompt, "-sns", "-ng", "-nfa"},
                                   out, err);
    CliRun run;
    const std::string log = read_text(err);
    std::smatch m;
    double total = 0;
    // A line such as "load time = 120.50 ms" gives 120.5. Without a match the value stays at zero.
    if (std::regex_search(log, m, std::regex(R"(load time =\s*([0-9.]+) ms)"))) run.load_ms = std::stod(m[1]);
    if (std::regex_search(log, m, std::regex(R"(total time =\s*([0-9.]+) ms)"))) total = std::stod(m[1]);
    // whisper-cli loads the model afresh in each run while the engine keeps it loaded, so the load
    // is taken off to compare like with like: 900 ms in total less 120 of load leaves 780.
    run.transcribe_ms = total - run.load_ms;
    // Linux counts ru_maxrss in KiB, hence the division.
    run.peak_mb = usage.ru_maxrss / 1024.0;
    // A search, not a comparison, since the output may carry other characters around the text.
    run.text_ok = read_text(out).find(kText) != std::string::npos;
    return run;
}

// Writes the model in a child process, so that the generator's buffers do
// not count in this process's peak memory.
bool write_model(const fs::path& path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        murenta::tools::ScriptedModel model;
        model.dims = murenta::tools::base_dims();
        model.weights = murenta::tools::WeightType::q5_1;
        model.default_text = murenta::tools::split_script(kScript);
        const std::string error = murenta::tools::write_scripted_model(model, murenta::tools::FileCut::none, path);
        if (!error.empty()) std::fprintf(stderr, "model: %s\n", error.c_str());
        // The exit status is the one thing the parent learns of the result; the message has
        // already gone to stderr.
        _exit(error.empty() ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // The second argument overrides the path set at build time.
    const std::string cli = argc > 2 ? argv[2] : MURENTA_WHISPER_CLI;
    if (!fs::exists(cli)) {
        std::fprintf(stderr, "whisper-cli not found at %s (build the whisper-cli target)\n", cli.c_str());
        return 1;
    }

    // Declared ahead of what is written into it, and removed when main returns, on the early
    // returns as well.
    ScratchDir dir;
    const fs::path model_path = dir.path() / "ggml-base-scripted-q5_1.bin";
    const fs::path wav_path = dir.path() / "audio.wav";
    if (!write_model(model_path)) return 1;
    const std::vector<int16_t> pcm = test_audio();
    write_wav(wav_path, pcm);
    // The same samples whisper-cli decodes from the WAV file.
    std::vector<float> samples(pcm.size());
    // Dividing by 32,768 maps 16-bit samples to -1 up to just under 1; 16,384 becomes 0.5.
    std::transform(pcm.begin(), pcm.end(), samples.begin(), [](int16_t s) { return s / 32768.0f; });

    murenta::SttEngine engine;
    const auto load_start = Clock::now();
    if (auto loaded = engine.load(model_path, "base-q5_1"); !loaded) {
        std::fprintf(stderr, "load: %s\n", loaded.error().c_str());
        return 1;
    }
    const double engine_load_ms = ms_since(load_start);

    // Times the call alone and checks the text afterwards. Any other text ends the bench, because
    // a different answer means different decoding work and a time that cannot be compared.
    auto transcribe = [&] {
        const auto start = Clock::now();
        auto text = engine.transcribe(samples, kLanguage, std::string_view(kPrompt));
        const double ms = ms_since(start);
        if (!text || *text != kText) {
            std::fprintf(stderr, "engine gave: %s\n", text ? text->c_str() : text.error().c_str());
            std::exit(1);
        }
        return ms;
    };

    // One warm-up each, then alternate so that both sides see the same load.
    std::vector<double> engine_ms, cli_ms, cli_load_ms;
    double cli_peak_mb = 0;
    // run_cli throws when the child fails. Catching it here lets main return normally, so the
    // scratch directory is still removed.
    try {
        // The times of the two warm-up runs are dropped.
        transcribe();
        run_cli(cli, model_path, wav_path, dir.path());
        for (int i = 0; i < runs; ++i) {
            engine_ms.push_back(transcribe());
            const CliRun r = run_cli(cli, model_path, wav_path, dir.path());
            if (!r.text_ok) {
                std::fprintf(stderr, "whisper-cli did not give \"%s\"\n", kText);
                return 1;
            }
            cli_ms.push_back(r.transcribe_ms);
            cli_load_ms.push_back(r.load_ms);
            // The highest peak of all the runs is kept, where the times are reduced to medians.
            cli_peak_mb = std::max(cli_peak_mb, r.peak_mb);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // Read after the last transcription, so the peak covers loading and all runs. RUSAGE_SELF
    // leaves out children, so neither whisper-cli nor the model writer is in it.
    rusage self{};
    getrusage(RUSAGE_SELF, &self);

    std::printf("model: scripted, base dimensions, q5_1, %.1f MB; audio %.1f s; %d runs each\n",
                static_cast<double>(fs::file_size(model_path)) / 1e6, kAudioSeconds, runs);
    std::printf("transcription  SttEngine   median %8.1f ms  min %8.1f ms\n", median(engine_ms),
                *std::min_element(engine_ms.begin(), engine_ms.end()));
    std::printf("transcription  whisper-cli median %8.1f ms  min %8.1f ms\n", median(cli_ms),
                *std::min_element(cli_ms.begin(), cli_ms.end()));
    // A ratio of the two medians, not a median of paired ratios: 510 ms against 500 gives 1.020,
    // just within the goal. The second figure does the same with the fastest run of each side.
    std::printf("ratio SttEngine / whisper-cli: median %.3f  min %.3f  (goal <= 1.02)\n",
                median(engine_ms) / median(cli_ms),
                *std::min_element(engine_ms.begin(), engine_ms.end()) / *std::min_element(cli_ms.begin(), cli_ms.end()));
    // The engine was loaded once, so its figure is a single measurement beside a median.
    std::printf("load           SttEngine %8.1f ms   whisper-cli median %8.1f ms\n", engine_load_ms, median(cli_load_ms));
    std::printf("peak memory    SttEngine process %6.1f MB   whisper-cli %6.1f MB\n", self.ru_maxrss / 1024.0,
                cli_peak_mb);
    return 0;
}
