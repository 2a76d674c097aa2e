/*
 * Reloads a window's page after its web process ends, within a limited number of restarts.
 * WebKit's signal reaches on_terminated, which first runs forget_page_, then asks RestartBudget
 * whether load_page_ may follow. A process ended through the API is only logged and uses none of
 * the budget. Both callbacks are called unchecked, so neither may be empty.
 */
#include "platform/linux/web_process_watch.h"

#include <utility>

#include "core/log.h"

namespace murenta {

// Sliding window over the granted restarts; refusals are not recorded and so do not prolong the
// wait. With most_ 2 and per_ 60 s, takes at 0 and 10 pass, 30 is refused, and 60 passes because
// the first is then exactly 60 s old.
bool RestartBudget::take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= per_) taken_.pop_front();
    if (static_cast<int>(taken_.size()) >= most_) return false;
    taken_.push_back(now);
    return true;
}

WebProcessWatch::WebProcessWatch(WebKitWebView* view, std::string label, std::function<void()> forget_page,
                                 std::function<void()> load_page)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      label_(std::move(label)),
      forget_page_(std::move(forget_page)),
      load_page_(std::move(load_page)) {
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

WebProcessWatch::~WebProcessWatch() {
    // The handler holds a raw this, and the view may outlive the watch.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
}

namespace {

const char* reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "falhou";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "passou do limite de memória";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "foi encerrado pelo programa";
    }
    return "terminou";
}

}  // namespace

void WebProcessWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* watch = static_cast<WebProcessWatch*>(self);
    watch->forget_page_();
    const std::string what = "o processo web da janela " + watch->label_ + " " + reason_text(reason);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        log_line(what);
        return;
    }
    if (!watch->budget_.take(RestartBudget::Clock::now())) {
        log_line(what + "; já foram " + std::to_string(most_restarts) +
                 " recargas em um minuto, a página não será carregada de novo");
        return;
    }
    log_line(what + "; carregando a página de novo");
    watch->load_page_();
}

}  // namespace murenta
