// Memory of the real program whose cloud service answers every dictation with
// a body that never ends: each call stops at the 10 MiB cap and the dictation
// falls back to the local model. Driven from outside as the end-to-end suite
// drives it (a private desktop, the sine source as the microphone, xdotool
// holding Ctrl+Alt+Space, the suite's paste target), the cloud on loopback.
// One dictation without the cloud first loads the local model; then prints
// the program's resident set (the program process itself, not WebKit's)
// before the first capped dictation, after each, and 20 s after the last.
// Asserts nothing.
//
// Usage: capped_answer_program_bench [--dictations N] [--program 'COMMAND LINE']
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/end_to_end.h"
#include "stt/loopback_servers.h"

namespace {

using namespace murenta::e2e;

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

double mb(long kib) { return static_cast<double>(kib) / 1024; }

json value_of(PageInspector& page, const std::string& command, const json& args) {
    const auto reply = page.invoke(command, args);
    if (!reply["ok"].get<bool>()) throw std::runtime_error(command + " failed: " + reply["error"].get<std::string>());
    return reply["value"];
}

int run(int dictations, const std::string& program_line) {
    // 64 KiB pieces for as long as the program reads.
    const std::string piece(65'536, ' ');
    std::atomic<int> calls{0};
    murenta::testing::HttplibServer cloud;
    cloud.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& reply) {
        ++calls;
        reply.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            return sink.write(piece.data(), piece.size());
        });
    });
    cloud.start();

    Desktop desktop;
    const UserHome home = make_home(desktop, "capped-answers");
    install_model(home);
    std::ofstream(home.data_dir() / "settings.json") << R"({"onboardingDone": true})";
    if (desktop.run("pactl set-default-source murenta_sine") != 0) throw std::runtime_error("no sine source");

    std::vector<std::string> argv;
    std::istringstream words(program_line);
    for (std::string word; words >> word;) argv.push_back(word);
    Program program(desktop, home, argv);
    if (!program.wait_for_log("[murenta] atalho global registrado: Ctrl+Alt+Space", 180s))
        throw std::runtime_error("the global shortcut was not registered:\n" + program.log());
    auto& page = program.page("main");
    PasteTarget target(desktop);
    if (!target.focused()) throw std::runtime_error("the paste target has no focus");
    std::size_t pasted = 0;
    const auto dictate = [&] {
        desktop.run("xdotool keydown ctrl+alt+space");
        std::this_thread::sleep_for(1s);
        desktop.run("xdotool keyup ctrl+alt+space");
        if (!target.wait_for_paste(++pasted, 180s))
            throw std::runtime_error("dictation " + std::to_string(pasted) + " pasted nothing:\n" + program.log());
        const auto until = Clock::now() + 30s;
        while (viewable(program, "Murenta Overlay") && Clock::now() < until) std::this_thread::sleep_for(50ms);
    };
    dictate();  // the local model is loaded by the first dictation
    const auto key = value_of(page, "add_cloud_key",
                              {{"label", "sem fim"}, {"provider", "openai"}, {"apiKey", "sk-bench-0123456789"},
                               {"baseUrl", cloud.base("http") + "/v1"}, {"model", "whisper-1"}});
    value_of(page, "set_active_cloud_key", {{"id", key["id"]}});
    value_of(page, "set_cloud_stt_enabled", {{"enabled", true}});

    std::this_thread::sleep_for(2s);
    const long before = resident_kib(program.pid());
    std::printf("%d dictations, each answered by a cloud body that never ends\n", dictations);
    std::printf("program resident before the first: %.1f MB\n", mb(before));
    for (int done = 1; done <= dictations; ++done) {
        dictate();
        std::printf("after %2d: %.1f MB\n", done, mb(resident_kib(program.pid())));
        std::fflush(stdout);
    }
    const long after = resident_kib(program.pid());
    std::this_thread::sleep_for(20s);
    const long settled = resident_kib(program.pid());
    const auto log = program.log();
    std::size_t fallbacks = 0;
    for (std::size_t at = log.find("caindo para local"); at != std::string::npos;
         at = log.find("caindo para local", at + 1))
        ++fallbacks;
    std::printf("cloud calls %d, fallbacks to the local model %zu of %d\n", calls.load(), fallbacks, dictations);
    std::printf("program resident after %d: %.1f MB (%+.1f MB), 20 s later %.1f MB (%+.1f MB; goal: within 20 MB)\n",
                dictations, mb(after), mb(after - before), mb(settled), mb(settled - before));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int dictations = 12;
    std::string program;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--dictations") dictations = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--program") program = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 1;
        }
    }
    try {
        return run(dictations, program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capped_answer_program_bench: %s\n", e.what());
        return 1;
    }
}
