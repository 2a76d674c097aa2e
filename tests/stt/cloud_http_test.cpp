// Cloud transcription against a real loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/linux/curl_http_client.h"
#include "stt/cloud.h"
#include "stt/loopback_servers.h"
#include "stt/wav.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;
using murenta::testing::HttplibServer;
using murenta::testing::RawHttpServer;

// Holds copies, so a record stays usable after the request it came from is gone. query_key is the
// key parameter as the server decoded it, and is empty when the address had none.
struct Seen {
    std::string method, path, query_key, body;
    httplib::Headers headers;
};

// A plain HTTP service that records every request and answers from a script.
// The whole text matches the pattern: no prefix alone passes.
bool whole_match(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// The handler runs on the server's threads while the test body sets answers and reads records, so
// both lists are touched only under lock_.
class CloudServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    CloudServer() {
        // The pattern takes every path, so a wrong address shows up in the recorded path and not
        // as a 404 from the server itself. Only POST is routed here.
        server_.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Answer answer;
            {
                // Recording the request and choosing its answer happen under one lock, so with
                // simultaneous requests the order of the records matches the order of the answers.
                // The response is filled in after the lock is released, from a copy.
                std::lock_guard guard(lock_);
                seen_.push_back({req.method, req.path, req.get_param_value("key"), req.body, req.headers});
                answer = answers_.empty() ? Answer{} : answers_.front();
                // The last answer stays in the list and repeats: a script of A, B answers A, B, B
                // and so on. With no script at all, the answer is an empty 200.
                if (answers_.size() > 1) answers_.erase(answers_.begin());
            }
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
        });
        // The route is registered before the server starts, so no request can arrive without a
        // handler.
        server_.start();
    }

    // Replaces the whole script, including answers not yet used; the records are kept.
    void answer(std::vector<Answer> answers) {
        std::lock_guard guard(lock_);
        answers_ = std::move(answers);
    }
    // Returns a copy made under the lock, so the caller can go through it while the server still
    // takes requests.
    std::vector<Seen> seen() const {
        std::lock_guard guard(lock_);
        return seen_;
    }
    std::string base() const { return server_.base("http"); }

private:
    mutable std::mutex lock_;
    std::vector<Seen> seen_;
    std::vector<Answer> answers_;
    // Declared last and so destroyed first, while the lock and the lists its handler uses still
    // exist.
    HttplibServer server_;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty record and no
// script.
class CloudTest : public ::testing::Test {
protected:
    std::shared_ptr<HttpClient> http_ = make_curl_http_client();
    CloudServer server_;
    const std::vector<float> samples_{0.0f, 0.5f, -0.5f, 1.0f};
};

// The marker for a missing header keeps it apart from one that was sent empty.
std::string header(const Seen& seen, const std::string& name) {
    const auto found = seen.headers.find(name);
    return found == seen.headers.end() ? "<none>" : found->second;
}

// Uses the raw server because a parsed request would hide what is checked here: header spelling,
// blanks inside values and the exact bytes of the body.
TEST_F(CloudTest, OpenAiRequestsByteForByteForEachLanguage) {
    const auto wav = encode_wav(samples_);
    const std::string w(wav.begin(), wav.end());
    const std::string b = "murenta-boundary-9f3a2c";
    // Ends after the model part, without a closing boundary, so each case can add either the end
    // or a language part first.
    const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" + w + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n";
    const std::pair<std::string_view, std::string> cases[] = {
        {"", head + "--" + b + "--\r\n"},
        {"auto", head + "--" + b + "--\r\n"},
        {"pt", head + "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\npt\r\n--" + b + "--\r\n"},
    };
    for (const auto& [language, body] : cases) {
        SCOPED_TRACE(std::string(language));
        // A new server for each language means its first recorded request belongs to this case.
        RawHttpServer raw([](int fd, const std::atomic<bool>&) {
            // The blanks round the text are there to show that the transcript is trimmed.
            const std::string answer = R"({"text":"  olá mundo  "})";
            RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(answer.size()) + "\r\n\r\n" + answer);
        });
        // The slashes at the end of the base address must vanish before the path is added, giving
        // /v1/audio/transcriptions. The blanks round the key must not: they reach the
        // Authorization header as they are, hence the two blanks after Bearer there.
        const auto text =
            transcribe_cloud(*http_, "openai", raw.base() + "/v1//", " sk-test ", "whisper-1", language, samples_);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "olá mundo");
        ASSERT_EQ(raw.heads().size(), 1u);
        const std::string request = raw.heads()[0];
        const auto head_end = request.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        // Keeps the CR LF of the last header, so the searches below, which want a line break on
        // both sides, find a header in any place.
        const std::string request_head = request.substr(0, head_end + 2);
        EXPECT_TRUE(request_head.starts_with("POST /v1/audio/transcriptions HTTP/1.1\r\n")) << request_head;
        EXPECT_NE(request_head.find("\r\nAuthorization: Bearer  sk-test \r\n"), std::string::npos) << request_head;
        EXPECT_NE(request_head.find("\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\n"),
                  std::string::npos);
        // The length is counted from the expected body, so a header that disagrees with what is
        // sent fails even if the body itself is right.
        EXPECT_NE(request_head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        // libcurl can add Expect: 100-continue to a POST by itself and then hold back the body
        // while it waits for a go-ahead, which this server does not send.
        EXPECT_EQ(request_head.find("Expect:"), std::string::npos);
        // Four bytes skip the blank line that ends the head; everything after it must be the body
        // and nothing more.
        EXPECT_EQ(request.substr(head_end + 4), body);
    }
}

// With this provider the key travels in the query instead of a header, and the model is part of
// the path.
TEST_F(CloudTest, GoogleRequestCarriesTheFormEncodedKeyAndTheJsonBody) {
    // Texts are gathered from all candidates. Empty ones, those that are not strings, and entries
    // of the wrong shape are passed over. The rest are joined with one blank and the ends trimmed:
    // " um ", "dois" and "três\n" give "um  dois três", with two blanks because the inner one is
    // kept.
    server_.answer({{200, R"({"candidates":[{"content":{"parts":[{"text":" um "},{"text":""},{"text":"dois"}]}},)"
                          R"({"content":{"parts":[{"text":3},{"x":1},{"text":"três\n"}]}},{"content":7}]})"}});
    const auto text = transcribe_cloud(*http_, "google", server_.base() + "/v1beta/", "AIza Sy+/=&?", "gemini-x",
                                       "pt", samples_);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "um  dois três");
    const Seen seen = server_.seen().back();
    EXPECT_EQ(seen.path, "/v1beta/models/gemini-x:generateContent");
    // The server has already decoded the parameter, so equality here shows that the key survives
    // the round trip; its escaped form is checked in the next test.
    EXPECT_EQ(seen.query_key, "AIza Sy+/=&?");
    EXPECT_EQ(header(seen, "Content-Type"), "application/json");
    EXPECT_EQ(header(seen, "Authorization"), "<none>");
    EXPECT_EQ(seen.body, google_request_body(encode_wav(samples_)));
    // The language must not reach the body. The search also runs over the base64 audio, so new
    // values in samples_ could bring in these two letters by chance and fail the check.
    EXPECT_EQ(seen.body.find("pt"), std::string::npos);
}

// Looks at the request line itself, since a parsing server accepts several spellings of the same
// key. Blanks must become plus signs and the plus, the slash and both bytes of é must be escaped.
TEST_F(CloudTest, GoogleKeyIsFormEncodedOnTheWire) {
    RawHttpServer raw([&](int fd, const std::atomic<bool>&) {
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    // The empty object the server returns is valid JSON without candidates, so the call ends in
    // the error for an answer without text. The request has been recorded by then.
    const auto text = transcribe_cloud(*http_, "google", raw.base() + "//", " a b+c/é ", "gemini", "", samples_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "resposta do Google sem texto");
    ASSERT_EQ(raw.heads().size(), 1u);
    EXPECT_TRUE(raw.heads()[0].starts_with("POST /models/gemini:generateContent?key=+a+b%2Bc%2F%C3%A9+ HTTP/1.1\r\n"))
        << raw.heads()[0];
}

// Three stages can fail. A 4xx status is reported as a failed call with its address and without
// the body; a success status other than 200 is reported with the start of the body; and a 200 is
// read as JSON, where each provider has its own sentence for missing text.
TEST_F(CloudTest, AnswerHandlingTable) {
    const std::string long_body = [] {
        std::string s;
        for (int i = 0; i < 1'000; ++i) s += "ç";
        return s;
    }();
    // The quoted body stops after 300 characters, which here is 600 bytes. Counting bytes would
    // give half as many letters.
    const std::string first_300 = long_body.substr(0, 600);  // "ç" is two bytes
    const std::string call = server_.base() + "/audio/transcriptions";
    struct Case {
        const char* what;
        CloudServer::Answer answer;
        std::string provider;
        std::string expected_error;  // "" when the call succeeds
        std::string expected_text;
    };
    // Blank text is treated differently by provider: for openai it is a successful empty
    // transcript, for google an error. The 11 MiB row is 11,534,336 bytes, above the limit of
    // 10,485,760, and is refused for its size before its blanks are read as JSON. The parser
    // sentences are those of the JSON library, so another release of it may word them differently.
    const Case cases[] = {
        {"401", {401, R"({"error":"bad key"})"}, "openai", "falha na chamada à API: " + call + ": status code 401", ""},
        {"401 google", {401, "{}"}, "google",
         "falha na chamada ao Google: " + server_.base() + "/models/m:generateContent: status code 401", ""},
        {"202 long multi-byte", {202, long_body, "text/plain"}, "openai", "API retornou 202: " + first_300, ""},
        {"202 google", {202, "aceito"}, "google", "Google retornou 202: aceito", ""},
        {"11 MiB", {200, std::string(11 * 1024 * 1024, ' ')}, "openai",
         "a resposta passa do limite de 10485760 bytes", ""},
        {"invalid json", {200, "{not json"}, "openai",
         "resposta inválida: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
         "parsing object key - invalid literal; last read: '{no'; expected string literal",
         ""},
        // The reader quotes part of a character: the text stays valid UTF-8.
        {"invalid bytes", {200, "\xFF\xFE"}, "openai",
         "resposta inválida: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
         "parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given; last read: '\xEF\xBF\xBD'",
         ""},
        {"text of blanks", {200, R"({"text":"   "})"}, "openai", "", ""},
        {"no text", {200, R"({"other":"x"})"}, "openai", "resposta da API sem campo 'text'", ""},
        {"number text", {200, R"({"text":5})"}, "openai", "resposta da API sem campo 'text'", ""},
        {"array root", {200, R"(["text"])"}, "openai", "resposta da API sem campo 'text'", ""},
        {"google blanks only", {200, R"({"candidates":[{"content":{"parts":[{"text":" "},{"text":""}]}}]})"},
         "google", "resposta do Google sem texto", ""},
        {"google no candidates", {200, R"({"candidates":{}})"}, "google", "resposta do Google sem texto", ""},
        {"invalid utf-8 in 400s", {299, "a\xFF"}, "openai", "API retornou 299: a\xEF\xBF\xBD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A script of one answer replaces the one from the row before and would also serve a
        // repeated request.
        server_.answer({c.answer});
        const auto text = transcribe_cloud(*http_, c.provider, server_.base(), "key-1", "m", "pt", samples_);
        // An empty expected error marks the rows that must succeed, which is how the row with
        // blank text can expect an empty transcript.
        if (c.expected_error.empty()) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, c.expected_text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.expected_error);
        }
    }
}

// Only the exact lower-case name google selects that format; the capitalised one falls through to
// the OpenAI form, as the recorded path shows.
TEST_F(CloudTest, ProviderKindIsCaseSensitive) {
    server_.answer({{200, R"({"text":"ok"})"}});
    const auto text = transcribe_cloud(*http_, "Google", server_.base(), "k", "m", "", samples_);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(server_.seen().back().path, "/audio/transcriptions");
}

// These checks come before any network use. A line break in the key would begin a new header line,
// and one in the model or the language could begin a new multipart part, so they are refused and
// not escaped.
TEST_F(CloudTest, RefusedInputsSendNothing) {
    const std::string base = server_.base();
    struct Case {
        std::string key, model, language, error;
    };
    // A key made only of blanks, tabs and line breaks counts as empty, so that test comes before
    // the one for line breaks: " \t\n" gets the sentence for an empty key.
    const Case cases[] = {
        {"", "m", "pt", "chave de API vazia"},
        {" \t\n", "m", "pt", "chave de API vazia"},
        {"k\r\nX-Injected: 1", "m", "pt", "a chave de API não pode conter quebra de linha"},
        {"k", "whisper-1\r\n--murenta-boundary-9f3a2c", "pt", "o nome do modelo não pode conter quebra de linha"},
        {"k", "m", "pt\n", "o idioma não pode conter quebra de linha"},
    };
    for (const auto& c : cases) {
        // Both providers apply the same checks, so the language is refused for google too,
        // although its request body does not carry it.
        for (const char* provider : {"openai", "google"}) {
            const auto text = transcribe_cloud(*http_, provider, base, c.key, c.model, c.language, samples_);
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.error);
        }
    }
    // A line break in the base address: the HTTP layer refuses the address.
    for (const char* provider : {"openai", "google"}) {
        const auto text = transcribe_cloud(*http_, provider, base + "/v1\r\nX-Injected: 1", "k", "m", "", samples_);
        ASSERT_FALSE(text);
        // The sentence after the prefix is libcurl's own, so this is a failed call and not one of
        // the refusals above.
        EXPECT_EQ(text.error(), std::string(std::string_view(provider) == "google" ? "falha na chamada ao Google: "
                                                                                   : "falha na chamada à API: ") +
                                    "URL using bad/illegal format or missing URL");
    }
    // Checked once at the end, so it covers both loops: fourteen calls... each of them left the
    // server untouched.
    EXPECT_TRUE(server_.seen().empty());
}

// An empty base is not refused in advance. What is left without it is no full address, and
// libcurl's sentence comes back under the usual prefix of a failed call.
TEST_F(CloudTest, EmptyBaseAddressIsAFailedCall) {
    const auto text = transcribe_cloud(*http_, "openai", "", "k", "m", "", samples_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "falha na chamada à API: URL using bad/illegal format or missing URL");
}

// A 307 asks the client to repeat the same POST, body included, at the new address, so following
// it would carry the audio to another server.
TEST_F(CloudTest, RedirectsAreNotFollowed) {
    // Declared before the redirecting server, whose handler refers to it, so it is destroyed after
    // that server.
    CloudServer elsewhere;
    HttplibServer redirecting;
    redirecting.routes().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", elsewhere.base() + "/audio/transcriptions");
    });
    redirecting.start();
    const auto text = transcribe_cloud(*http_, "openai", redirecting.base("http"), "secret-key", "m", "", samples_);
    ASSERT_FALSE(text);
    // The redirect is treated like any other status that is neither 200 nor a failed call, and its
    // empty body leaves nothing after the colon.
    EXPECT_EQ(text.error(), "API retornou 307: ");
    EXPECT_TRUE(elsewhere.seen().empty());
}

// An answer that never ends stops at the cap with the body's sentence, and
// what came is dropped there rather than carried back; one exactly at the cap
// is read whole.
TEST_F(CloudTest, AnEndlessAnswerEndsAtTheCapAndLeavesNoBodyBehind) {
    // The handlers refer to this buffer while they stream, so it is declared before the server and
    // outlives it. At 65,536 bytes, 160 pieces make exactly the cap of 10,485,760.
    const std::string piece(65'536, ' ');
    HttplibServer service;
    const auto endless = [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            // Nothing here ever marks the end. The stream stops when a write fails, which happens
            // once the client has closed the connection.
            return sink.write(piece.data(), piece.size());
        });
    };
    service.routes().Post("/endless", endless);
    // This is the path the OpenAI form adds to a bare base address, so the call through the keys
    // at the end meets the same endless answer.
    service.routes().Post("/audio/transcriptions", endless);
    service.routes().Post("/at-the-cap", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= kMaxCloudAnswerBytes) {
                sink.done();
                return true;
            }
            // The last piece is shortened to what is left, so the total stays exactly at the cap
            // even if the piece size no longer divides it.
            return sink.write(piece.data(), std::min<std::size_t>(piece.size(), kMaxCloudAnswerBytes - offset));
        });
    });
    service.start();

    const std::string sentence = "a resposta passa do limite de 10485760 bytes";
    HttpPostRequest request;
    request.body = "{}";
    request.limits.max_body_bytes = kMaxCloudAnswerBytes;
    request.url = service.base("http") + "/endless";
    const auto capped = http_->post(request);
    // Passing the cap is not a failed request: the result still has its status, and the reason is
    // in read_error. A caller that looks only at success would take the empty body for a real one.
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->status, 200);
    EXPECT_EQ(capped->read_error, sentence);
    EXPECT_EQ(capped->body.size(), 0u);

    request.url = service.base("http") + "/at-the-cap";
    const auto whole = http_->post(request);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->read_error, "");
    // The cap itself is allowed, so a body of exactly that many bytes arrives complete and without
    // an error.
    EXPECT_EQ(whole->body, std::string(kMaxCloudAnswerBytes, ' '));

    const CloudKeysView keys{{{"k1", "Sem fim", "openai", "k", service.base("http"), "m"}}, "k1", std::nullopt};
    const auto text = transcribe_with_cloud_keys(*http_, keys, samples_, "pt");
    ASSERT_FALSE(text);
    // The sentence reaches the user unchanged, with only the label of the key put in front.
    EXPECT_EQ(text.error(), "chave 'Sem fim': " + sentence);
}

TEST_F(CloudTest, SilentServiceEndsAtTheTotalTimeLimit) {
    // Accepts the request and sends nothing for up to 200 times 50 ms, which is 10 seconds and
    // well past the limit of the call. It checks the stop flag at each step, so the test does not
    // have to wait that long to end.
    RawHttpServer silent([](int, const std::atomic<bool>& stopping) {
        for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(50ms);
    });
    CloudLimits limits;
    limits.total_timeout = 1s;
    const auto text = transcribe_cloud(*http_, "openai", silent.base(), "k", "m", "", samples_, limits);
    ASSERT_FALSE(text);
    // The elapsed time differs from run to run, so it is matched as a number. The zero bytes
    // received show that the limit covers a service that never begins to answer.
    EXPECT_TRUE(whole_match(text.error(),
                            "falha na chamada à API: Operation timed out after [0-9]+ milliseconds with 0 bytes received"))
        << text.error();
}

// The arguments come in another order than the fields, with the provider last so that it can
// default to openai. The model is the same for all keys.
CloudKeyView key(std::string id, std::string label, std::string base, std::string provider = "openai") {
    return {std::move(id), std::move(label), std::move(provider), "key-" + std::string(label), std::move(base), "m"};
}

// The active key is tried first and the backup only if it fails or does not exist. An id that
// matches no key is skipped, a backup equal to the active key is not tried again, and when all
// fail the error of the last one is returned.
TEST_F(CloudTest, KeyWalk) {
    const std::string ok = server_.base();
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once without any waiting.
    const std::string refused = "http://127.0.0.1:1";
    struct Case {
        const char* what;
        std::vector<CloudKeyView> keys;
        std::optional<std::string> active, backup;
        // On failure this is a regular expression, so the dots of an address are escaped and the
        // port and times are left open.
        std::string result;  // the text, or a pattern of the whole error
        bool succeeds;
        // Counts what the working service received. Keys that point to the refused address do not
        // add to it, even though they were tried.
        std::size_t requests;
    };
    // In the last row both keys have the id a. Only the first has a working address, so success
    // shows that the first match in the list is the one used.
    const Case cases[] = {
        {"no ids", {key("a", "A", ok)}, std::nullopt, std::nullopt, "nenhuma chave de API configurada", false, 0},
        {"no match", {key("a", "A", ok)}, "x", "y", "nenhuma chave de API configurada", false, 0},
        {"active missing, backup used", {key("b", "B", ok)}, "gone", "b", "texto", true, 1},
        {"backup equal to active, tried once", {key("a", "A", refused)}, "a", "a",
         "chave 'A': falha na chamada à API: Failed to connect to 127\\.0\\.0\\.1 port 1 after [0-9]+ ms: "
         "Couldn't connect to server",
         false, 0},
        {"active fails, backup succeeds", {key("a", "A", refused), key("b", "B", ok)}, "a", "b", "texto", true, 1},
        {"both fail, the last error", {key("a", "A", refused), key("b", "B", ok + "/nowhere", "google")}, "a", "b",
         "chave 'B': falha na chamada ao Google: http://127\\.0\\.0\\.1:[0-9]+/nowhere/models/"
         "m:generateContent: status code 404",
         false, 1},
        {"first of equal ids", {key("a", "A1", ok), key("a", "A2", refused)}, "a", std::nullopt, "texto", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new service for each row starts the request count at zero.
        CloudServer service;
        // The label of a row also selects its behaviour, here and in the log checks below.
        // Renaming one in the table without changing these comparisons would drop the special
        // handling without notice.
        if (std::string_view(c.what) == "both fail, the last error") {
            service.answer({{404, ""}});
        } else {
            service.answer({{200, R"({"text":"texto"})"}});
        }
        CloudKeysView cloud{c.keys, c.active, c.backup};
        for (auto& k : cloud.keys) {
            // The table was built with the address of the fixture's server. Only that prefix is
            // exchanged for this row's service, so the added /nowhere stays, and refused addresses
            // are left alone.
            if (k.base_url.starts_with(ok)) k.base_url.replace(0, ok.size(), service.base());
        }
        ::testing::internal::CaptureStdout();
        const auto text = transcribe_with_cloud_keys(*http_, cloud, samples_, "pt");
        // Ends the capture before any check runs, so failure messages go to the real output and
        // the next row can start its own capture.
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(text.ok(), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(*text, c.result);
        } else {
            EXPECT_TRUE(whole_match(text.error(), c.result)) << text.error();
        }
        EXPECT_EQ(service.seen().size(), c.requests);
        // The log must name both attempts and the first failure, since the successful result says
        // nothing about the key that failed.
        if (std::string_view(c.what) == "active fails, backup succeeds") {
            EXPECT_NE(log.find("[murenta] tentando chave de API: A (openai)\n"), std::string::npos) << log;
            EXPECT_NE(log.find("[murenta] falha na chave A: falha na chamada à API: "), std::string::npos) << log;
            EXPECT_NE(log.find("[murenta] tentando chave de API: B (openai)\n"), std::string::npos) << log;
        }
        if (std::string_view(c.what) == "backup equal to active, tried once") {
            std::size_t tries = 0;
            // Each search starts one character after the last hit, so every attempt in the log is
            // counted. The returned error alone could not tell one try from two.
            for (auto at = log.find("tentando chave"); at != std::string::npos; at = log.find("tentando chave", at + 1)) {
                ++tries;
            }
            EXPECT_EQ(tries, 1u) << log;
        }
    }
}

// Sends a recognisable key through many kinds of failure with both providers, and searches the
// error and the captured output for it each time.
TEST_F(CloudTest, SentinelKeyAppearsInNoLogAndNoErrorText) {
    // The blank, the plus and the slash make the form-encoded key differ from the plain one, so
    // hiding only one of the two spellings would fail.
    const std::string sentinel = "SENTINEL-7f3e9a1c b+/Q";
    const std::string encoded = form_encode(sentinel);
    // Promises 100 bytes and sends four, so the failure comes while the body is being read and not
    // while connecting.
    RawHttpServer cut([](int fd, const std::atomic<bool>&) {
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"te");
    });
    RawHttpServer silent([](int, const std::atomic<bool>& stopping) {
        for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(50ms);
    });
    CloudServer echo;  // a service that repeats the key in its error body
    echo.answer({{299, "bad key " + sentinel + " / " + encoded}});
    CloudServer unclosed;  // the JSON reader's failure quotes the string it read
    unclosed.answer({{200, "{\"text\":\"" + sentinel}});
    // Besides the five servers, the list has a refused connection, an unknown scheme, an address
    // with an unclosed bracket and an empty one, because libcurl words each of these failures
    // differently.
    const std::string bases[] = {server_.base(), cut.base(),          silent.base(), echo.base(),
                                 unclosed.base(), "http://127.0.0.1:1", "htp://127.0.0.1", "http://[::1",
                                 ""};
    server_.answer({{401, "{}"}});
    CloudLimits limits;
    limits.total_timeout = 1s;
    for (const auto& base : bases) {
        for (const char* provider : {"google", "openai"}) {
            SCOPED_TRACE(base + " " + provider);
            CloudKeysView cloud{{{"a", "Principal", provider, sentinel, base, "m"}}, "a", std::nullopt};
            ::testing::internal::CaptureStdout();
            const auto text = transcribe_with_cloud_keys(*http_, cloud, samples_, "pt", limits);
            const std::string log = ::testing::internal::GetCapturedStdout();
            ASSERT_FALSE(text);
            EXPECT_TRUE(text.error().starts_with("chave 'Principal': ")) << text.error();
            if (base == unclosed.base()) {
                // The nine characters before the key and its 22 put the end of the input at column
                // 32. The column still counts the real key, while the quoted text shows the
                // placeholder in its place.
                EXPECT_EQ(text.error(),
                          "chave 'Principal': resposta inválida: [json.exception.parse_error.101] parse error at "
                          "line 1, column 32: syntax error while parsing value - invalid string: missing closing "
                          "quote; last read: '\"[chave omitida]'");
            }
            // The bare first word is searched as well, so a key that was shortened or only partly
            // replaced is still found.
            for (const std::string& secret : {sentinel, encoded, std::string("SENTINEL")}) {
                EXPECT_EQ(text.error().find(secret), std::string::npos) << text.error();
                EXPECT_EQ(log.find(secret), std::string::npos) << log;
            }
        }
    }
    // The key did travel, where the service needs it.
    bool google_saw_key = false, openai_saw_key = false;
    // Without this, a client that never sent the key would pass all the searches above. The
    // fixture's server gets one request from each provider, so the flags are gathered over all its
    // records.
    for (const auto& seen : server_.seen()) {
        google_saw_key |= seen.query_key == sentinel;
        openai_saw_key |= header(seen, "Authorization") == "Bearer " + sentinel;
    }
    EXPECT_TRUE(google_saw_key);
    EXPECT_TRUE(openai_saw_key);
}

// libcurl is opened by the first request. Where it cannot be, that request
// and every later one fail with the loader's sentence, as a failed
// connection does, and nothing is sent.
TEST_F(CloudTest, WithoutLibcurlEveryRequestFailsWithTheLoadersSentence) {
    // Both methods fail with their own sentence, so if an answer were ever delivered, the error
    // would not be the loader's.
    struct Sink final : HttpBodySink {
        Result<void> on_start(std::string_view) override { return fail("on_start chamado"); }
        Result<void> on_body(std::string_view) override { return fail("on_body chamado"); }
    };
    // reason is only the end of the message, because for libc.so.6 the loader puts the path it
    // found in front, and that differs between systems.
    const struct {
        std::string file, reason;
    } cases[] = {
        {"libcurl-ausente.so.4", "libcurl-ausente.so.4: cannot open shared object file: No such file or directory"},
        {"libc.so.6", ": undefined symbol: curl_global_init"},  // a library, but not libcurl
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CurlHttpOptions options;
        options.library_file = c.file;
        // Creating the client succeeds even with an unusable library; the failure appears only
        // when a request is made.
        const auto http = make_curl_http_client(options);
        const std::string sentence = "não foi possível carregar a biblioteca libcurl (" + c.file + "): ";
        // The second round shows that a failed load leaves the client in a state where later
        // requests fail in the same way, and do not crash or report something else.
        for (int round = 0; round < 2; ++round) {
            Sink sink;
            const auto got = http->get({server_.base() + "/modelo.bin", {}, {}}, sink);
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(sentence)) << got.error();
            EXPECT_TRUE(got.error().ends_with(c.reason)) << got.error();
            const auto posted = http->post({server_.base() + "/v1/audio", {}, "{}", {}});
            ASSERT_FALSE(posted);
            // Both kinds of request must give the identical sentence, whichever of them was the
            // first to need the library.
            EXPECT_EQ(posted.error(), got.error());
        }
    }
    // The address in the requests was a working one, and this server records POST requests, so the
    // empty list shows that no post reached it.
    EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
}  // namespace murenta
