// What the download and the cloud calls ask of the HTTP layer: time-outs,
// redirects, https, the body cap, and how its failures come back.
#include <gtest/gtest.h>

#include "platform/fake/fake_http_client.h"
#include "stt/cloud.h"
#include "stt/models.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

TEST(HttpLimits, DownloadIsHttpsOnlyWithFiveRedirectsAndAnIdleLimit) {
    testing::TempDir data;
    testing::RecordingEventSink events;
    auto http = std::make_shared<FakeHttpClient>();
    // The one scripted answer is a failed connection. That is enough to see the limits the request
    // carries, and the error must come back unchanged, without a second attempt and without a
    // .part file left behind.
    http->script({{"conexão recusada", {}, {}}});
    auto downloads = ModelDownloads::create(data.path(), http, events);
    const auto done = downloads->download_model_file("small-q5_1");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "conexão recusada");
    const auto requests = http->gets();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.url, std::string(MODEL_REPOSITORY_URL) + "/whisper.cpp/resolve/main/ggml-small-q5_1.bin");
    EXPECT_TRUE(request.headers.empty());
    EXPECT_TRUE(request.limits.https_only);
    EXPECT_EQ(request.limits.max_redirects, 5);
    EXPECT_EQ(request.limits.connect_timeout, 10s);
    EXPECT_EQ(request.limits.idle_timeout, 30s);
    EXPECT_EQ(request.limits.total_timeout, 0ms);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models" / "ggml-small-q5_1.part"));
}

TEST(HttpLimits, CloudCallsEndAfterSixtySecondsAndFollowNoRedirect) {
    FakeHttpClient http;
    http.script({{"", {200, R"({"text":"ok"})", ""}, {}}});
    for (const char* provider : {"openai", "google"}) {
        const auto text = transcribe_cloud(http, provider, "https://example.invalid/v1", "k", "m", "pt", {});
        // The scripted body has the shape of an OpenAI answer, so the Google call may fail on it.
        // That is allowed, since only the limits and the URL of its request matter here.
        ASSERT_TRUE(provider == std::string("google") || text) << text.error();
    }
    ASSERT_EQ(http.posts().size(), 2u);
    for (const auto& request : http.posts()) {
        EXPECT_EQ(request.limits.connect_timeout, 10s);
        EXPECT_EQ(request.limits.total_timeout, 60s);
        EXPECT_EQ(request.limits.max_redirects, 0);
        EXPECT_EQ(request.limits.max_body_bytes, 10'485'760u);
    }
    // posts() is in the order of the loop, so [1] is the Google call, which puts the model and the
    // key into the URL.
    EXPECT_EQ(http.posts()[1].url, "https://example.invalid/v1/models/m:generateContent?key=k");
}

TEST(HttpLimits, ReadFailuresComeBackWithoutPrefix) {
    FakeHttpClient http;
    struct Case {
        FakeHttpClient::Outcome outcome;
        std::string error;
    };
    // An outcome holds the error of the call, then status, body and the error met while reading
    // the body. A read error wins over the cut JSON and comes back as it is, while a failed call
    // gets a prefix. One byte over 10 * 1024 * 1024 is refused for its size; exactly that many
    // blanks pass the cap and fail only as JSON, so the size is checked first.
    const Case cases[] = {
        {{"", {200, "{\"te", "transfer closed with 96 bytes remaining to read"}, {}},
         "transfer closed with 96 bytes remaining to read"},
        // A layer that does not apply the cap: the call still refuses the body.
        {{"", {200, std::string(10'485'761, ' '), ""}, {}}, "a resposta passa do limite de 10485760 bytes"},
        {{"", {200, std::string(10'485'760, ' '), ""}, {}}, "resposta inválida: "},
        {{"x: status code 500", {}, {}}, "falha na chamada à API: x: status code 500"},
    };
    for (const auto& c : cases) {
        http.script({c.outcome});
        const auto text = transcribe_cloud(http, "openai", "https://example.invalid", "k", "m", "", {});
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
    }
}

}  // namespace
}  // namespace murenta
