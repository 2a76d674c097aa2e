// Figures for the download and the cloud request building: a model-sized file
// (190,085,487 bytes) downloaded over loopback TLS through the real client,
// with the peak memory before and after (the body streams through one
// 64 KiB buffer, so it must stay flat), and the time to build the requests
// of a 60 s recording.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/linux/curl_http_client.h"
#include "stt/cloud.h"
#include "stt/loopback_servers.h"
#include "stt/models.h"
#include "stt/wav.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident size of the whole process so far, which Linux gives in KiB. It is a high-water
// mark that never falls, so a difference between two readings shows only growth beyond every
// earlier peak.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Drops names and payloads and keeps just the number of events, so reporting progress adds next to
// nothing to the measured time or memory.
class CountingSink final : public murenta::EventSink {
public:
    void emit(std::string_view, std::string) override { ++events; }
    int events = 0;
};

}  // namespace

int main() {
    using namespace murenta;
    constexpr std::size_t kModelBytes = 190'085'487;

    // Request building for 60 s of audio.
    const std::vector<float> samples(960'000, 0.25f);
    // The 960,000 samples make 60 s at 16,000 per second. The clock restarts before each step, so
    // no figure includes the one before it.
    auto start = Clock::now();
    const auto wav = encode_wav(samples);
    const double wav_s = seconds_since(start);
    start = Clock::now();
    const auto google = google_request_body(wav);
    const double google_s = seconds_since(start);
    start = Clock::now();
    const auto multipart = openai_request_body(wav, "whisper-1", "pt");
    const double multipart_s = seconds_since(start);
    std::printf("60 s recording: wav %zu bytes in %.2f ms, google body %zu bytes in %.2f ms, multipart %zu bytes in %.2f ms\n",
                wav.size(), wav_s * 1e3, google.size(), google_s * 1e3, multipart.size(), multipart_s * 1e3);

    // One model-sized download over loopback TLS.
    testing::TempDir certs;
    testing::TempDir data;
    const auto certificate = testing::make_test_certificate(certs.path());
    // Built before the first memory reading, so its 185,630 KiB already count in that peak. The
    // server's handler and the settings below refer to it without copying, so it must outlive
    // both.
    const std::string body = testing::pattern_bytes(kModelBytes);
    const std::string hash = sha256_hex(body);
    testing::HttplibServer server(certificate);
    server.routes().Get("/whisper.cpp/resolve/main/ggml-small-q5_1.bin",
                        [&](const httplib::Request&, httplib::Response& res) {
                            // httplib calls this repeatedly with the next offset and the length
                            // still to send. Writes are capped at 1 MiB, so the body takes at
                            // least 182 calls.
                            res.set_content_provider(body.size(), "application/octet-stream",
                                                     [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                         return sink.write(body.data() + offset,
                                                                           std::min<std::size_t>(length, 1 << 20));
                                                     });
                        });
    server.start();
    DownloadSettings settings;
    settings.repository_url = server.base("https");
    // The body is a generated pattern, so the expected size and hash come from it and not from the
    // real model's entry.
    settings.expected_file = [&](const ModelSpec&) { return FileCheck{body.size(), hash}; };
    CountingSink events;
    auto downloads = ModelDownloads::create(data.path(), make_curl_http_client({certificate.cert_file.string()}),
                                            events, settings);
    // The server runs in this same process, so its own buffers count towards the growth too.
    const long rss_before = peak_rss_kib();
    start = Clock::now();
    const auto done = downloads->download_model_file("small-q5_1");
    const double download_s = seconds_since(start);
    const long rss_after = peak_rss_kib();
    if (!done) {
        std::printf("download failed: %s\n", done.error().c_str());
        return 1;
    }
    // MB here means 10^6 bytes: a download of 2 s would print 95 MB/s.
    std::printf("download of %zu bytes over loopback TLS: %.2f s (%.0f MB/s), %d progress events\n", kModelBytes,
                download_s, kModelBytes / download_s / 1e6, events.events);
    std::printf("peak memory: %ld KiB before, %ld KiB after (growth %ld KiB; the body alone is %zu KiB)\n", rss_before,
                rss_after, rss_after - rss_before, kModelBytes / 1024);
    return 0;
}
