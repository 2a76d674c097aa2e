/*
 * Builds the application handle, putting a failing or do-nothing substitute behind most desktop
 * services left empty, so their accessors have an object to dereference.
 */
#include "app/app.h"

namespace murenta {
namespace {

// An HTTP client for a program built without one: every request fails.
class NoHttpClient final : public HttpClient {
public:
    Result<void> get(const HttpGetRequest&, HttpBodySink&) override { return fail("sem cliente HTTP"); }
    Result<HttpAnswer> post(const HttpPostRequest&) override { return fail("sem cliente HTTP"); }
};

}  // namespace

// Audio devices, key protector and tray host get no substitute: the caller must supply the last
// two before key_protector() or tray_host() dereferences them.
App::App(Shell& shell, PlatformServices services, DataDirResolver data_dir)
    : shell_(shell), data_dir_(std::move(data_dir)), services_(std::move(services)) {
    // Leaves the pointer in services_ null, so later code must use the member.
    global_shortcuts_ = std::move(services_.global_shortcuts);
    if (!global_shortcuts_) global_shortcuts_ = std::make_unique<UnavailableGlobalShortcuts>();
    if (!services_.clipboard) services_.clipboard = std::make_unique<UnavailableClipboard>();
    if (!services_.window_system) services_.window_system = std::make_unique<UnavailableWindowSystem>();
    if (!services_.http_client) services_.http_client = std::make_shared<NoHttpClient>();
    if (!services_.scheduler) services_.scheduler = make_detached_thread_scheduler();
    if (!services_.opener) services_.opener = std::make_unique<NullOpener>();
}

}  // namespace murenta
