// The life of the web process behind a view: when it dies (memory pressure,
// a graphics driver), the view's page is loaded again in a new one, a few
// times a minute at most.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace murenta {

// How many restarts a while allows: a page that kills its process as soon as
// it loads would otherwise be loaded again for ever.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;
    RestartBudget(int most, Clock::duration per) : most_(most), per_(per) {}
    // Whether a restart at `now` is within the budget; a restart taken counts.
    bool take(Clock::time_point now);

private:
    int most_;
    Clock::duration per_;
    std::deque<Clock::time_point> taken_;
};

// Watches the web process of one view, which it keeps alive. Main thread.
class WebProcessWatch {
public:
    // `forget_page` runs first at each death: what the dead page asked for is
    // owed to nobody now. `load_page` then loads the page again when the
    // budget allows (and when the process was not ended on purpose).
    WebProcessWatch(WebKitWebView* view, std::string label, std::function<void()> forget_page,
                    std::function<void()> load_page);
    ~WebProcessWatch();
    WebProcessWatch(const WebProcessWatch&) = delete;
    WebProcessWatch& operator=(const WebProcessWatch&) = delete;

    static constexpr int most_restarts = 3;
    static constexpr std::chrono::seconds restarts_per{60};

private:
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

    WebKitWebView* view_;  // one reference held
    std::string label_;
    std::function<void()> forget_page_;
    std::function<void()> load_page_;
    RestartBudget budget_{most_restarts, restarts_per};
};

}  // namespace murenta
