// Resident memory of a process that meets a cloud service answering with an
// endless chunked body: each call ends at the 10 MiB cap. The calls go through
// the real HTTP client and the real key walk over loopback, each on a thread
// of its own as the dictation pipeline's pool runs them, and each ends with
// the body's sentence. Prints the resident set before the first call, after
// each, and a few seconds after the last. Not a test.
//
// Usage: stt_capped_answer_memory_bench [calls]   (12 when not given)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "stt/cloud.h"
#include "stt/loopback_servers.h"

namespace {

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

double mb(long kib) { return static_cast<double>(kib) / 1024; }

}  // namespace

int main(int argc, char** argv) {
    using namespace murenta;
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;

    // Pieces of 64 KiB for as long as the client reads.
    const std::string piece(65'536, 'x');
    testing::HttplibServer server;
    server.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& reply) {
        reply.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            return sink.write(piece.data(), piece.size());
        });
    });
    server.start();

    auto http = make_curl_http_client();
    CloudKeysView keys;
    keys.keys.push_back({"k1", "sem fim", "openai", "sk-bench", server.base("http") + "/v1", "whisper-1", false});
    keys.active_key_id = "k1";
    const std::vector<float> samples(16'000 * 3, 0.1f);  // a 3 s dictation

    const long before = resident_kib();
    std::printf("%d calls to a service whose answer never ends\n", calls);
    std::printf("resident before the first call: %.1f MB\n", mb(before));
    std::string sentence;
    for (int i = 1; i <= calls; ++i) {
        std::thread([&] {
            auto text = transcribe_with_cloud_keys(*http, keys, samples, "pt");
            sentence = text ? "(a text: " + *text + ")" : text.error();
        }).join();
        std::printf("after call %2d: %.1f MB (%s)\n", i, mb(resident_kib()), sentence.c_str());
        std::fflush(stdout);
    }
    const long after = resident_kib();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long settled = resident_kib();
    std::printf("resident after %d calls: %.1f MB (%+.1f MB), 3 s later %.1f MB (%+.1f MB; goal: within 20 MB)\n", calls,
                mb(after), mb(after - before), mb(settled), mb(settled - before));
    return 0;
}
