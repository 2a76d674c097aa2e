// An OpenAI-compatible transcription service on loopback whose answers the
// test gives: requests are numbered from 1 as they arrive; each one that the
// test holds waits until it is let go, the others are answered at once.
// Each answer is "Texto N." for the request's number N.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "e2e/end_to_end.h"

namespace murenta::e2e {

class ControlledCloud {
public:
    // `held(N)` tells whether request N waits for `release`.
    explicit ControlledCloud(std::function<bool(std::size_t number)> held) : held_(std::move(held)) {
        server_.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& reply) {
            std::unique_lock guard(lock_);
            const std::size_t number = ++arrived_;
            changed_.notify_all();
            // The hang guard: the program gives up on its own after a minute.
            if (held_(number))
                changed_.wait_for(guard, testing::patient(std::chrono::seconds(300)),
                                  [&] { return all_released_ || released_.contains(number); });
            answered_.push_back({number, Clock::now(), wall_ms()});
            reply.set_content(json{{"text", text_of(number)}}.dump(), "application/json");
        });
        server_.start();
    }
    // The held requests must be let go before the server can stop.
    ~ControlledCloud() { release_all(); }

    static std::string text_of(std::size_t number) { return "Texto " + std::to_string(number) + "."; }

    std::string base_url() const { return server_.base("http") + "/v1"; }

    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, testing::patient(timeout), [&] { return arrived_ >= count; });
    }
    std::size_t requests() {
        std::lock_guard guard(lock_);
        return arrived_;
    }
    void release(std::size_t number) {
        {
            std::lock_guard guard(lock_);
            released_.insert(number);
        }
        changed_.notify_all();
    }
    void release_all() {
        {
            std::lock_guard guard(lock_);
            all_released_ = true;
        }
        changed_.notify_all();
    }

    struct Answer {
        std::size_t number = 0;
        Clock::time_point at;
        long long wall = 0;
    };
    std::vector<Answer> answers() {
        std::lock_guard guard(lock_);
        return answered_;
    }
    std::optional<Answer> answer_to(std::size_t number) {
        for (const auto& answer : answers())
            if (answer.number == number) return answer;
        return std::nullopt;
    }

private:
    std::function<bool(std::size_t)> held_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t arrived_ = 0;
    std::set<std::size_t> released_;
    bool all_released_ = false;
    std::vector<Answer> answered_;
    testing::HttplibServer server_;  // last: it stops before what its handler uses goes
};

}  // namespace murenta::e2e
