/*
 * Each call records its request, takes one outcome through next(), and plays it out with the lock
 * released. A GET feeds the outcome's body to the sink, while a POST runs the hook and returns the
 * answer whole. Outcomes must be scripted before the first call, or that call fails with a fixed
 * text.
 */
#include "platform/fake/fake_http_client.h"

#include <algorithm>
#include <utility>

namespace murenta {

void FakeHttpClient::script(std::vector<Outcome> outcomes) {
    std::lock_guard guard(lock_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
}

FakeHttpClient::Outcome FakeHttpClient::next() {
    std::lock_guard guard(lock_);
    if (outcomes_.empty()) return Outcome{"sem resposta programada", {}, {}};
    Outcome outcome = outcomes_.front();
    // The last outcome stays queued, which is what makes it repeat: with two scripted, the third
    // call gets the second again.
    if (outcomes_.size() > 1) outcomes_.pop_front();
    return outcome;
}

Result<void> FakeHttpClient::get(const HttpGetRequest& request, HttpBodySink& sink) {
    {
        std::lock_guard guard(lock_);
        gets_.push_back(request);
    }
    const Outcome outcome = next();
    if (!outcome.failure.empty()) return fail(outcome.failure);
    if (auto started = sink.on_start(outcome.content_length); !started) return started;
    const std::string_view body = outcome.answer.body;
    // A body of 150,000 bytes goes out as 65,536, 65,536 and 18,928; an empty one makes no on_body
    // call.
    for (std::size_t at = 0; at < body.size(); at += 65'536) {
        if (auto written = sink.on_body(body.substr(at, std::min<std::size_t>(65'536, body.size() - at))); !written) {
            return written;
        }
    }
    // Checked after the loop, so the sink already has the partial body when the read error ends
    // the call.
    if (!outcome.answer.read_error.empty()) return fail(outcome.answer.read_error);
    return {};
}

void FakeHttpClient::before_post(std::function<void(std::size_t number)> hook) {
    std::lock_guard guard(lock_);
    before_post_ = std::move(hook);
}

Result<HttpAnswer> FakeHttpClient::post(const HttpPostRequest& request) {
    std::function<void(std::size_t)> hook;
    std::size_t number = 0;
    {
        std::lock_guard guard(lock_);
        posts_.push_back(request);
        number = posts_.size();
        // Copied so that it can run unlocked: a hook that calls posts() would otherwise deadlock
        // on this mutex.
        hook = before_post_;
    }
    // Taken before the hook runs, so a script() made while the hook hangs changes later calls, not
    // this one.
    Outcome outcome = next();
    if (hook) hook(number);
    if (!outcome.failure.empty()) return fail(outcome.failure);
    return outcome.answer;
}

std::vector<HttpGetRequest> FakeHttpClient::gets() const {
    std::lock_guard guard(lock_);
    return gets_;
}

std::vector<HttpPostRequest> FakeHttpClient::posts() const {
    std::lock_guard guard(lock_);
    return posts_;
}

}  // namespace murenta
