// Model downloads against real loopback servers (TLS with a certificate made
// for the run, and a raw socket server for malformed answers).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/linux/curl_http_client.h"
#include "stt/loopback_servers.h"
#include "stt/models.h"
#include "support/patience.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murenta::testing::HttplibServer;
using murenta::testing::pattern_bytes;
using murenta::testing::RawHttpServer;
using murenta::testing::RecordingEventSink;
using murenta::testing::TempDir;
using murenta::testing::TestCertificate;

// The downloader appends this path to repository_url, so the same constant serves as the server
// route and as the tail of the addresses expected in errors and log lines.
constexpr std::string_view kBasePath = "/whisper.cpp/resolve/main/ggml-base-q5_1.bin";

// A missing file reads as an empty string, just like an empty one. Tests that care about absence
// therefore ask fs::exists instead.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One parsed progress payload. The field order matters because progress() fills it by position.
struct Progress {
    std::uint64_t percent, downloaded, total;
};

// Gives each test its own data folder, event sink and certificate. Tests start a server, point
// downloads() at it, then compare the returned result, the recorded events and the files on disk.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : certificate_(murenta::testing::make_test_certificate(certs_.path())) {}

    fs::path model_file() const { return data_.path() / "models" / "ggml-base-q5_1.bin"; }
    // The unfinished download sits beside the model, with .part in place of .bin rather than added
    // after it. Which failures leave it behind and which remove it is part of what the tests pin
    // down.
    fs::path part_file() const { return data_.path() / "models" / "ggml-base-q5_1.part"; }

    // With the defaults the client insists on HTTPS and trusts the certificate made for the run.
    // Tests on the raw server pass https_only = false, since it speaks plain HTTP.
    std::shared_ptr<ModelDownloads> downloads(std::string repository, bool https_only = true,
                                              bool trust_test_certificate = true) {
        DownloadSettings settings;
        settings.repository_url = std::move(repository);
        settings.https_only = https_only;
        settings.connect_timeout = 5s;
        settings.idle_timeout = 5s;
        // Replaces the expected size and hash of the model with those of the generated bytes. The
        // lambda reads model_ when it is called, so the fixture must still exist then.
        settings.expected_file = [this](const ModelSpec&) { return FileCheck{model_.size(), sha256_hex(model_)}; };
        CurlHttpOptions options;
        // Without this CA file the client has no reason to accept the test certificate, which is
        // what the untrusted case relies on.
        if (trust_test_certificate) options.ca_file = certificate_.cert_file.string();
        return ModelDownloads::create(data_.path(), make_curl_http_client(options), events_, std::move(settings));
    }

    // A TLS server that answers the base model's address with handler.
    std::unique_ptr<HttplibServer> tls_server(httplib::Server::Handler handler) {
        auto server = std::make_unique<HttplibServer>(certificate_);
        // The route is registered before start(). Handlers usually capture test locals and the
        // fixture by reference, so those must outlive the returned server.
        server->routes().Get(std::string(kBasePath), std::move(handler));
        server->start();
        return server;
    }

    void put_old_model() {
        fs::create_directories(model_file().parent_path());
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before a download can look at the file.
        std::ofstream(model_file(), std::ios::binary) << "old model";
    }

    // Returns the progress events in the order they were recorded. A payload that is not JSON or
    // lacks a key throws, which GoogleTest reports as a failure of the test.
    std::vector<Progress> progress() const {
        std::vector<Progress> out;
        for (const auto& event : events_.events_named("model-download-progress")) {
            const auto json = nlohmann::json::parse(event.payload);
            // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
            // returns a value.
            EXPECT_EQ(json.at("modelId"), "base-q5_1");
            out.push_back({json.at("percent").get<std::uint64_t>(), json.at("downloadedBytes").get<std::uint64_t>(),
                           json.at("totalBytes").get<std::uint64_t>()});
        }
        return out;
    }

    // Every event before the last one is a transfer event below 100; the last
    // one is the final event with the announced size.
    void expect_transfer_then_final(std::uint64_t announced) {
        const auto events = progress();
        // A fatal failure here leaves only this helper, and the calling test goes on. The check
        // also protects the back() calls below.
        ASSERT_FALSE(events.empty());
        // Written as i + 1 < size() so that the unsigned arithmetic cannot wrap. With a single
        // event the loop is skipped and just the final one is checked.
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_LT(events[i].percent, 100u);
            EXPECT_EQ(events[i].total, announced);
            if (i > 0) {
                // Equal counts are allowed: two reports in a row may see no new bytes, but the
                // count must not go back.
                EXPECT_GE(events[i].downloaded, events[i - 1].downloaded);
            }
        }
        EXPECT_EQ(events.back().percent, 100u);
        EXPECT_EQ(events.back().downloaded, announced);
        EXPECT_EQ(events.back().total, announced);
    }

    // Waits (bounded by a hang guard) until an event of that name has arrived.
    bool wait_for(std::string_view name, std::size_t count = 1) const {
        return murenta::testing::eventually([&] { return events_.events_named(name).size() >= count; }, 15s, 50ms);
    }

    // Must stay declared before certificate_, since members are initialized in declaration order
    // and the constructor writes the certificate into this folder.
    TempDir certs_;
    TempDir data_;
    TestCertificate certificate_;
    RecordingEventSink events_;
    // Not const, because the header test swaps in smaller bodies. 300,000 bytes are enough to
    // split a transfer into several delayed pieces.
    std::string model_ = pattern_bytes(300'000);
};

TEST_F(DownloadTest, InstallsTheCheckedFileOverTlsAndLogs) {
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(model_, "application/octet-stream");
    });
    // An older file is already in place, so this also shows that a finished download replaces an
    // existing model.
    put_old_model();
    ::testing::internal::CaptureStdout();
    const auto done = downloads(server->base("https"))->download_model_file("base-q5_1");
    // The capture is ended before the first ASSERT, since an early return would otherwise leave
    // stdout captured for the tests that follow.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(model_file()), model_);
    // The download file must be gone once the model is installed under its final name.
    EXPECT_FALSE(fs::exists(part_file()));
    expect_transfer_then_final(model_.size());
    // The log must contain the full line, address and newline included, so a change of wording in
    // the product has to be matched here.
    EXPECT_NE(log.find("[murenta] baixando modelo base-q5_1 de " + server->base("https") + std::string(kBasePath) + "\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[murenta] modelo base-q5_1 baixado: " + model_file().string() + "\n"), std::string::npos) << log;
}

TEST_F(DownloadTest, ChunkedBodyWithoutContentLengthReportsZeroUntilTheFinalEvent) {
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        // httplib calls this provider after the handler has returned. It may use the fixture,
        // reached through the captured this pointer, but not req or res.
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= model_.size()) {
                // Marks the end of the chunked body. Returning true without it would make the
                // server ask for more data.
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(60ms);
            // 300,000 bytes in pieces of 32,768 make nine full pieces and a last one of 5,088, so
            // ten pauses of 60 ms.
            const std::size_t piece = std::min<std::size_t>(32'768, model_.size() - offset);
            return sink.write(model_.data() + offset, piece);
        });
    });
    const auto done = downloads(server->base("https"))->download_model_file("base-q5_1");
    ASSERT_TRUE(done) << done.error();
    const auto events = progress();
    // At least one transfer event besides the final one is required, or the loop below would pass
    // without checking anything.
    ASSERT_GE(events.size(), 2u);  // about 600 ms of transfer
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].percent, 0u);
        EXPECT_EQ(events[i].total, 0u);
        EXPECT_GT(events[i].downloaded, 0u);
    }
    // The final event repeats the announced size, not the bytes counted. With no length announced
    // it is 100 percent with 0 of 0, although 300,000 bytes arrived.
    EXPECT_EQ(events.back().percent, 100u);
    EXPECT_EQ(events.back().downloaded, 0u);
    EXPECT_EQ(events.back().total, 0u);
    EXPECT_EQ(read_file(model_file()), model_);
}

TEST_F(DownloadTest, SlowBodyGivesProgressThatNeverSaysHundredBeforeTheRename) {
    // All but the last byte at once, then a pause: a transfer event then sees
    // every byte but the last, and another one every byte; both stay below 100.
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(model_.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(250ms);
                                     // The first call sends 299,999 bytes at offset 0, the second
                                     // the one byte left at offset 299,999.
                                     const std::size_t piece = offset == 0 ? model_.size() - 1 : 1;
                                     return sink.write(model_.data() + offset, piece);
                                 });
    });
    const auto done = downloads(server->base("https"))->download_model_file("base-q5_1");
    ASSERT_TRUE(done) << done.error();
    const auto events = progress();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].downloaded, model_.size());
    // 300,000 of 300,000 would compute to 100, so a transfer event has to be held at 99. The value
    // 100 is kept for the final event, after the file is in place.
    EXPECT_EQ(events[events.size() - 2].percent, 99u);
    expect_transfer_then_final(model_.size());
}

// Uses the raw server because the header line must go out exactly as written, including forms a
// normal HTTP library would not produce.
TEST_F(DownloadTest, ContentLengthHeaderForms) {
    struct Case {
        std::string header;  // the whole Content-Length line, "" for none
        std::size_t body_size;
        bool succeeds;
        std::uint64_t announced;
    };
    // A Content-Length that is no number breaks the message framing: the HTTP
    // layer refuses the answer rather than guessing where the body ends.
    const Case cases[] = {
        {"", 2'000, true, 0},
        {"Content-Length: +123\r\n", 123, true, 123},
        {"Content-Length: 123\r\n", 123, true, 123},
        {"Content-Length: junk\r\n", 2'000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // A fresh folder and sink for each case keep files and events of one case from satisfying
        // the checks of the next.
        TempDir data;
        RecordingEventSink events;
        // The server handler and expected_file both read model_, so this one assignment keeps the
        // body sent and the body expected in step.
        model_ = pattern_bytes(c.body_size, 7);
        RawHttpServer server([&](int fd, const std::atomic<bool>&) {
            // c.header carries its own line ending, so an empty one adds no line at all. The body
            // then ends where the connection closes.
            RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" + c.header + "\r\n" + model_);
        });
        DownloadSettings settings;
        settings.repository_url = server.base();
        settings.https_only = false;
        settings.expected_file = [&](const ModelSpec&) { return FileCheck{model_.size(), sha256_hex(model_)}; };
        auto downloads = ModelDownloads::create(data.path(), make_curl_http_client(), events, settings);
        const auto done = downloads->download_model_file("base-q5_1");
        // Holds for the refused header too: a failed answer is not requested a second time.
        EXPECT_EQ(server.requests(), 1);
        EXPECT_EQ(done.ok(), c.succeeds) << (done ? "" : done.error());
        const auto finals = events.events_named("model-download-progress");
        if (c.succeeds) {
            // These bodies are small and arrive at once, so the final event is expected to be the
            // only one.
            ASSERT_EQ(finals.size(), 1u);
            // For "+123" the payload is 100 percent with 123 of 123, the same as without the sign.
            // Without a header it is 100 percent with 0 of 0.
            EXPECT_EQ(finals[0].payload, download_progress_json("base-q5_1", 100, c.announced, c.announced));
            EXPECT_EQ(read_file(data.path() / "models" / "ggml-base-q5_1.bin"), model_);
        } else {
            // The message must name the header, which tells this refusal apart from a size or hash
            // mismatch.
            EXPECT_NE(done.error().find("Content-Length"), std::string::npos) << done.error();
            EXPECT_TRUE(finals.empty());
            EXPECT_FALSE(fs::exists(data.path() / "models" / "ggml-base-q5_1.bin"));
        }
    }
}

TEST_F(DownloadTest, NotFoundFailsWithTheAddressAndStatusAndCreatesNoDownloadFile) {
    auto server = std::make_unique<HttplibServer>(certificate_);
    server->start();  // no routes: every address is 404
    const auto done = downloads(server->base("https"))->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), server->base("https") + std::string(kBasePath) + ": status code 404");
    // The status has to be checked before the download file is opened, otherwise an empty .part
    // would be left here.
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_FALSE(fs::exists(model_file()));
    // A direct call hands its failure back in the result and sends no event. Error events come
    // with start().
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(DownloadTest, FollowsFiveRedirectsButNotSix) {
    auto server = std::make_unique<HttplibServer>(certificate_);
    // Atomic because the handlers count on server threads while the test reads the value.
    std::atomic<int> hops{0};
    // The digit in the repository address sets the number of redirects. /hops5 counts one and
    // leads to /hop/4, then 4, 3, 2 and 1 count one each, and /hop/0 serves the model: five in
    // all.
    server->routes().Get(R"(/hops(\d)/whisper\.cpp/resolve/main/ggml-base-q5_1\.bin)",
                         [&](const httplib::Request& req, httplib::Response& res) {
                             ++hops;
                             res.set_redirect("/hop/" + std::to_string(std::stoi(req.matches[1]) - 1));
                         });
    server->routes().Get(R"(/hop/(\d))", [&](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content(model_, "application/octet-stream");
            return;
        }
        ++hops;
        res.set_redirect("/hop/" + std::to_string(left - 1));
    });
    server->start();

    const auto five = downloads(server->base("https") + "/hops5")->download_model_file("base-q5_1");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(hops.load(), 5);
    EXPECT_EQ(read_file(model_file()), model_);

    // Removes the first result, so that the existence check at the end speaks for the second
    // download alone.
    fs::remove(model_file());
    const auto six = downloads(server->base("https") + "/hops6")->download_model_file("base-q5_1");
    ASSERT_FALSE(six);
    EXPECT_NE(six.error().find("redirect"), std::string::npos) << six.error();
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(DownloadTest, RedirectToPlainHttpIsRefused) {
    // This server would deliver the correct model, so a failure cannot come from the content. It
    // is declared before the TLS server whose handler refers to it.
    RawHttpServer plain([&](int fd, const std::atomic<bool>&) {
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + model_);
    });
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base() + "/model.bin");
    });
    const auto done = downloads(server->base("https"))->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    // Zero requests show that the redirect was turned down before the plain address was contacted,
    // not after its answer was read.
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(DownloadTest, PlainHttpRepositoryIsRefusedWithoutARequest) {
    RawHttpServer plain([&](int fd, const std::atomic<bool>&) {
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + model_);
    });
    // https_only keeps its default of true here, so the address itself must be rejected before
    // anything is sent.
    const auto done = downloads(plain.base())->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(DownloadTest, UntrustedCertificateIsRefused) {
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(model_, "application/octet-stream");
    });
    // Server and body are the same as in the successful case. The missing CA file is the one
    // difference, so it must be the cause of the failure.
    const auto done = downloads(server->base("https"), true, /*trust_test_certificate=*/false)
                          ->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("certificate"), std::string::npos) << done.error();
    EXPECT_FALSE(fs::exists(part_file()));
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(DownloadTest, BodyCutMidFileLeavesTheDownloadFileAndTheOldModel) {
    RawHttpServer server([&](int fd, const std::atomic<bool>&) {
        // Announces 300,000 bytes but sends 100,000, so the client can tell from the length that
        // the transfer broke off.
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(model_.size()) + "\r\n\r\n" +
                                        model_.substr(0, 100'000));
    });
    put_old_model();
    const auto done = downloads(server.base(), false)->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().empty());
    EXPECT_EQ(read_file(model_file()), "old model");
    // A broken transfer keeps what it received, unlike a complete but wrong file, which is
    // removed.
    EXPECT_EQ(read_file(part_file()), model_.substr(0, 100'000));
    for (const auto& event : progress()) EXPECT_LT(event.percent, 100u);
}

// The answers carry no Content-Length, so to the HTTP layer each one ends normally. The size and
// hash checks have to catch them.
TEST_F(DownloadTest, WrongFilesAreRemovedAndNeverInstalled) {
    struct Case {
        const char* what;
        std::string body;
        std::string error_start;
    };
    std::string flipped = model_;
    // Changes one bit in the middle. The size still matches, so the hash alone can tell the
    // difference.
    flipped[flipped.size() / 2] ^= 0x01;
    const Case cases[] = {
        {"clean cut, no length", model_.substr(0, 1'000),
         "o arquivo recebido tem 1000 bytes, mas o modelo tem " + std::to_string(model_.size())},
        {"empty body", "", "o arquivo recebido tem 0 bytes"},
        {"html error page", "<html>rate limited</html>", "o arquivo recebido tem 25 bytes"},
        {"same size, other bytes", flipped, "o arquivo recebido não confere com o modelo (SHA-256 "},
        {"longer than the model", model_ + "tail", "o arquivo recebido passa do tamanho do modelo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawHttpServer server([&](int fd, const std::atomic<bool>&) {
            RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + c.body);
        });
        put_old_model();
        const auto done = downloads(server.base(), false)->download_model_file("base-q5_1");
        ASSERT_FALSE(done);
        // Compares the beginning only, which leaves the rest of the message, such as the text
        // after "SHA-256", free to vary.
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        EXPECT_EQ(read_file(model_file()), "old model");
        EXPECT_FALSE(fs::exists(part_file()));
    }
}

TEST_F(DownloadTest, AStalledServerEndsTheDownload) {
    RawHttpServer server([&](int fd, const std::atomic<bool>& stopping) {
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(model_.size()) +
                                        "\r\n\r\n" + model_.substr(0, 10));
        // Keeps the connection open without sending, for at most 200 times 50 ms, or 10 s. That is
        // well beyond the client's 1 s limit, and stopping ends the wait early when the server
        // shuts down.
        for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(50ms);
    });
    DownloadSettings settings;
    settings.repository_url = server.base();
    settings.https_only = false;
    // Set by hand because downloads() fixes 5 s. The number also appears in the expected error
    // text.
    settings.idle_timeout = 1s;
    auto downloads = ModelDownloads::create(data_.path(), make_curl_http_client(), events_, settings);
    const auto done = downloads->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "nenhum dado recebido em 1 s");
    EXPECT_TRUE(fs::exists(part_file()));
    EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(DownloadTest, UnknownIdsSendNoRequestAndCreateNoFolder) {
    std::atomic<int> requests{0};
    auto server = std::make_unique<HttplibServer>(certificate_);
    server->routes().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(model_, "application/octet-stream");
    });
    server->start();
    auto downloader = downloads(server->base("https"));
    // Wrong case, a trailing space and an empty id: ids must match exactly, with no trimming or
    // case folding.
    const std::string ids[] = {"Base-q5_1", "base-q5_1 ", ""};
    for (const auto& id : ids) downloader->start(id);
    ASSERT_TRUE(wait_for("model-download-error", std::size(ids)));
    std::vector<std::string> reasons;
    for (const auto& event : events_.events_named("model-download-error")) reasons.push_back(event.payload);
    for (const auto& id : ids) {
        // Searches instead of comparing by position, because the order in which the failures of
        // separate start() calls arrive is not fixed.
        EXPECT_NE(std::find(reasons.begin(), reasons.end(),
                            reason_json("falha ao baixar modelo: modelo desconhecido: " + id)),
                  reasons.end())
            << "'" << id << "'";
    }
    // The route matches every path, so any GET request at all would have been counted.
    EXPECT_EQ(requests.load(), 0);
    EXPECT_FALSE(fs::exists(data_.path() / "models"));
    EXPECT_TRUE(events_.events_named("model-download-progress").empty());
}

TEST_F(DownloadTest, WorkerReportsAFailureAsAnErrorEventAndALogLine) {
    auto server = std::make_unique<HttplibServer>(certificate_);
    server->start();
    ::testing::internal::CaptureStdout();
    // The returned pointer is a temporary and is gone after this statement. The worker must still
    // finish and report without the caller holding on to it.
    downloads(server->base("https"))->start("base-q5_1");
    // The outcome is stored and asserted only after the capture has ended. The test also counts on
    // the log line being written by the time the event is seen.
    const bool arrived = wait_for("model-download-error");
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    const std::string text = server->base("https") + std::string(kBasePath) + ": status code 404";
    // The event text leaves out the model id, while the log line below includes it.
    EXPECT_EQ(events_.events_named("model-download-error").at(0).payload, reason_json("falha ao baixar modelo: " + text));
    EXPECT_NE(log.find("[murenta] falha ao baixar modelo base-q5_1: " + text + "\n"), std::string::npos) << log;
}

TEST_F(DownloadTest, OneDownloadPerModelAtATime) {
    std::atomic<int> requests{0};
    auto server = tls_server([&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content_provider(model_.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(100ms);
                                     // Ten pieces of 30,000 bytes at 100 ms each keep the first
                                     // download busy for about a second, time enough for the
                                     // overlapping calls below.
                                     const std::size_t piece = std::min<std::size_t>(30'000, model_.size() - offset);
                                     return sink.write(model_.data() + offset, piece);
                                 });
    });
    auto downloader = downloads(server->base("https"));
    downloader->start("base-q5_1");
    // Waits until the first download has reached the server, so that it is surely running when the
    // second call is made. A timeout shows up in the next assertion.
    murenta::testing::eventually([&] { return requests.load() != 0; }, 20s);
    ASSERT_EQ(requests.load(), 1);

    // A direct call during a running download is refused with an error, whereas start() below is
    // silently absorbed and must cause no error event.
    const auto second = downloader->download_model_file("base-q5_1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "o modelo base-q5_1 já está sendo baixado");
    downloader->start("base-q5_1");  // joins the running one

    ASSERT_TRUE(wait_for("model-download-progress") && murenta::testing::eventually([&] {
        const auto p = progress();
        return !p.empty() && p.back().percent == 100;
    }, 10s, 50ms));
    // Nothing tells when a second request would have gone out: a pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_TRUE(events_.events_named("model-download-error").empty());
    std::size_t finals = 0;
    // The comparison adds 0 or 1, so this counts the events at 100 percent. A second one would
    // mean that the joined start() had run its own download.
    for (const auto& event : progress()) finals += event.percent == 100;
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(read_file(model_file()), model_);

    // Once it has ended, the model can be downloaded again. It ends a moment
    // after its final report (later on a loaded machine), when its worker lets go.
    Result<void> again = fail("");
    // Repeats while the answer is that the model is still being downloaded. Success or any other
    // error stops the loop, and again keeps the last result for the check below.
    murenta::testing::eventually([&] {
        again = downloader->download_model_file("base-q5_1");
        return again || again.error() != "o modelo base-q5_1 já está sendo baixado";
    }, 10s);
    EXPECT_TRUE(again) << again.error();
    // One request for the first download and one for the repeat: the refused attempts in between
    // must not reach the server.
    EXPECT_EQ(requests.load(), 2);
}

}  // namespace
}  // namespace murenta
