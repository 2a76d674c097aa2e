#include "commands/dispatcher.h"

#include "core/json_text.h"
#include "core/log.h"
#include "settings/settings.h"
#include "settings/settings_json.h"

namespace murenta {

std::string app_info_json() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    std::string reply = R"({"name":"Murenta","version":"0.1.0","os":"linux","arch":)";
    append_json_string(reply, arch);
    reply.push_back('}');
    return reply;
}

namespace {

Result<std::string> get_settings(App& app) {
    log_line("get_settings chamado");
    auto settings = app.state().get<Settings>();
    if (!settings) return fail("state not managed for field `settings` on command `get_settings`");
    return compact_json(*settings->lock());
}

Result<std::string> get_default_shortcut(App& app) {
    auto settings = app.state().get<Settings>();
    if (!settings) return fail("state not managed for field `settings` on command `get_default_shortcut`");
    return json_string(shortcut_label(settings->lock()->shortcut));
}

}  // namespace

std::optional<Result<std::string>> dispatch_command(App& app, std::string_view name, const std::string&) {
    if (name == "get_app_info") return Result<std::string>(app_info_json());
    if (name == "get_settings") return get_settings(app);
    if (name == "get_default_shortcut") return get_default_shortcut(app);
    return std::nullopt;
}

}  // namespace murenta
