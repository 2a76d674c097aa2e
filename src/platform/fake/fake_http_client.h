// An HttpClient that answers from a script and keeps every request, for tests
// of the code above the HTTP layer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace murenta {

class FakeHttpClient final : public HttpClient {
public:
    // One scripted outcome: a failure text, or an answer whose body a GET
    // hands to the sink in pieces of at most 65,536 bytes.
    struct Outcome {
        std::string failure;  // not empty: the call fails with it
        HttpAnswer answer;
        std::string content_length;  // GET only
    };

    // Any thread. Outcomes are used in order; the last one repeats.
    void script(std::vector<Outcome> outcomes);
    // Any thread. Runs before each POST gives its outcome, on the caller's
    // thread with no lock held, with the POST's number (from 1): a test can
    // keep a call hanging there.
    void before_post(std::function<void(std::size_t number)> hook);

    Result<void> get(const HttpGetRequest& request, HttpBodySink& sink) override;
    Result<HttpAnswer> post(const HttpPostRequest& request) override;

    std::vector<HttpGetRequest> gets() const;
    std::vector<HttpPostRequest> posts() const;

private:
    Outcome next();

    mutable std::mutex lock_;
    std::deque<Outcome> outcomes_;
    std::vector<HttpGetRequest> gets_;
    std::vector<HttpPostRequest> posts_;
    std::function<void(std::size_t)> before_post_;
};

}  // namespace murenta
