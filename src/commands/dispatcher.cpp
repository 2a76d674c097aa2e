#include "commands/dispatcher.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>
#include <utility>

#include "commands/arguments.h"
#include "commands/command_bodies.h"
#include "core/json_text.h"

namespace murenta {
namespace {

using nlohmann::json;

// One argument of a command: its key and, by type, its kind.
template <typename Kind>
struct Arg {
    std::string_view key;
};

constexpr Arg<args::Text> text(std::string_view key) { return {key}; }
constexpr Arg<args::OptionalText> optional_text(std::string_view key) { return {key}; }
constexpr Arg<args::Boolean> boolean(std::string_view key) { return {key}; }
constexpr Arg<args::Float32> float32(std::string_view key) { return {key}; }
constexpr Arg<args::Int64> int64(std::string_view key) { return {key}; }
constexpr Arg<args::OptionalInt64> optional_int64(std::string_view key) { return {key}; }
constexpr Arg<args::Shortcut> shortcut(std::string_view key) { return {key}; }

using Handler = std::function<Result<std::string>(App&, std::string_view command, const json& arguments)>;

// Where a command runs when the caller lets it answer later: on the main
// thread, or in a lane of its own kind of work, which waits for what the main
// thread must not (the database behind a search or an export, the engine
// behind a local recognition, an export's reading and writing, the sound
// system's probe behind the first device list).
enum class Runs { on_main_thread, with_database, with_engine, with_exports, with_audio_devices };

struct CommandDescriptor {
    std::string_view name;
    Handler run;
    Runs runs = Runs::on_main_thread;
    // Run first, on the main thread, with the same arguments: a refusal
    // answers at once instead of waiting in the lane.
    Handler check = {};
    // Whether the reply is all that the work gives (a read): such work is
    // dropped when the page that asked has gone before its turn. Work that
    // changes something is done all the same: the user asked for it.
    bool reply_only = false;
};

constexpr bool kReplyOnly = true;

// Reads one argument into `out`; false with `failure` set on the first problem.
template <typename Kind>
bool take(const json& arguments, std::string_view command, std::string_view key, typename Kind::Value& out,
          std::string& failure) {
    const auto frame = [&](const std::string& detail) {
        failure = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail;
        return false;
    };
    const auto member = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || member == arguments.end()) {
        if constexpr (args::may_be_missing<Kind>()) {
            out = typename Kind::Value{};
            return true;
        } else {
            return frame("command " + std::string(command) + " missing required key " + std::string(key));
        }
    }
    auto value = Kind::read(*member);
    if (!value) return frame(value.error());
    out = std::move(value).value();
    return true;
}

// The handler that reads Kinds... in order and hands them to Body.
template <auto Body, typename... Kinds>
Handler command(Arg<Kinds>... arguments) {
    return [keys = std::array<std::string_view, sizeof...(Kinds)>{arguments.key...}](
               App& app, std::string_view name, const json& object) -> Result<std::string> {
        std::tuple<typename Kinds::Value...> values;
        std::string failure;
        const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (take<Kinds>(object, name, keys[I], std::get<I>(values), failure) && ...);
        }(std::index_sequence_for<Kinds...>{});
        if (!complete) return fail(std::move(failure));
        const Call call{app, name};
        return std::apply([&](auto&... value) { return Body(call, std::move(value)...); }, values);
    };
}

const std::vector<CommandDescriptor>& command_table() {
    using namespace commands;
    static const std::vector<CommandDescriptor> table{
        {"get_app_info", command<get_app_info>()},
        {"get_settings", command<get_settings>()},
        {"get_language", command<get_language>()},
        {"get_mic_gain", command<get_mic_gain>()},
        {"get_default_shortcut", command<get_default_shortcut>()},
        {"set_language", command<set_language>(text("language"))},
        {"set_mic_gain", command<set_mic_gain>(float32("gain"))},
        {"set_theme", command<set_theme>(text("theme"))},
        {"set_record_mode", command<set_record_mode>(text("mode"))},
        {"set_vad_sensitivity", command<set_vad_sensitivity>(float32("sensitivity"))},
        {"set_sound_feedback", command<set_sound_feedback>(boolean("enabled"))},
        {"set_onboarding_done", command<set_onboarding_done>(boolean("done"))},
        {"set_shortcut", command<set_shortcut>(shortcut("shortcut"))},
        {"get_shortcut_warning", command<get_shortcut_warning>()},
        {"get_cloud_stt", command<get_cloud_stt>()},
        {"set_cloud_stt_enabled", command<set_cloud_stt_enabled>(boolean("enabled"))},
        {"add_cloud_key", command<add_cloud_key>(text("label"), text("provider"), text("apiKey"), text("baseUrl"),
                                                 text("model"))},
        {"remove_cloud_key", command<remove_cloud_key>(text("id"))},
        {"set_active_cloud_key", command<set_active_cloud_key>(text("id"))},
        {"set_backup_cloud_key", command<set_backup_cloud_key>(optional_text("id"))},
        {"list_audio_devices", command<list_audio_devices>(), Runs::with_audio_devices, {}, kReplyOnly},
        {"start_mic_test", command<start_mic_test>(optional_text("deviceName"))},
        {"stop_mic_test", command<stop_mic_test>()},
        {"start_recording", command<start_recording>(optional_text("deviceName"))},
        {"stop_recording", command<stop_recording>()},
        {"toggle_recording", command<toggle_recording>()},
        {"get_stt_status", command<get_stt_status>(), Runs::with_engine, {}, kReplyOnly},
        {"load_model", command<load_model>(text("modelId"))},
        {"unload_model", command<unload_model>(), Runs::with_engine},
        {"download_model", command<download_model>(text("modelId"))},
        {"get_history",
         command<get_history>(optional_text("search"), boolean("favoritesOnly"), optional_int64("offset"),
                              optional_int64("limit")),
         Runs::with_database, {}, kReplyOnly},
        {"count_history", command<count_history>(optional_text("search"), boolean("favoritesOnly")),
         Runs::with_database, {}, kReplyOnly},
        {"toggle_favorite", command<toggle_favorite>(int64("id")), Runs::with_database},
        {"update_history_text", command<update_history_text>(int64("id"), text("text")), Runs::with_database},
        {"delete_history_entry", command<delete_history_entry>(int64("id")), Runs::with_database},
        {"get_stats", command<get_stats>(), Runs::with_database, {}, kReplyOnly},
        {"copy_to_clipboard", command<copy_to_clipboard>(text("text"))},
        {"get_dictionary", command<get_dictionary>(), Runs::with_database, {}, kReplyOnly},
        {"add_dictionary_word", command<add_dictionary_word>(text("word")), Runs::with_database},
        {"remove_dictionary_word", command<remove_dictionary_word>(text("word")), Runs::with_database},
        {"get_substitutions", command<get_substitutions>(), Runs::with_database, {}, kReplyOnly},
        {"add_substitution", command<add_substitution>(text("from"), text("to")), Runs::with_database},
        {"remove_substitution", command<remove_substitution>(text("from")), Runs::with_database},
        {"export_history", command<export_history>(text("format")), Runs::with_exports,
         command<check_export_history>(text("format"))},
        {"log_frontend_error", command<log_frontend_error>(text("message"))},
    };
    return table;
}

}  // namespace

std::string app_info_json() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "x86";
#elif defined(__arm__)
    constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::string_view arch = "riscv64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    std::string reply = R"({"name":"Murenta","version":"0.1.0","os":"linux","arch":)";
    append_json_string(reply, arch);
    reply.push_back('}');
    return reply;
}

std::span<const std::string_view> command_names() {
    static const auto names = [] {
        std::vector<std::string_view> list;
        for (const auto& descriptor : command_table()) list.push_back(descriptor.name);
        return list;
    }();
    return names;
}

namespace {

const CommandDescriptor* find_command(std::string_view name) {
    const auto& table = command_table();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [name](const CommandDescriptor& descriptor) { return descriptor.name == name; });
    return found == table.end() ? nullptr : &*found;
}

json arguments_of(const std::string& args_json) {
    // The shell hands over an object's text; anything else reads as having no keys.
    json arguments = json::parse(args_json, nullptr, false);
    return arguments.is_discarded() ? json::object() : arguments;
}

Result<std::string> run_command(App& app, const CommandDescriptor& descriptor, const std::string& args_json) {
    const json arguments = arguments_of(args_json);
    if (descriptor.check)
        if (auto checked = descriptor.check(app, descriptor.name, arguments); !checked) return checked;
    return descriptor.run(app, descriptor.name, arguments);
}

SerialLane& lane_of(App& app, Runs runs) {
    switch (runs) {
        case Runs::with_engine: return app.engine_commands();
        case Runs::with_exports: return app.exports();
        case Runs::with_audio_devices: return app.audio_device_commands();
        default: return app.database_commands();
    }
}

}  // namespace

std::optional<Result<std::string>> dispatch_command(App& app, std::string_view name, const std::string& args_json) {
    const CommandDescriptor* descriptor = find_command(name);
    if (!descriptor) return std::nullopt;
    return run_command(app, *descriptor, args_json);
}

bool dispatch_command_deferred(App& app, std::string_view name, const std::string& args_json, CommandReply reply) {
    const CommandDescriptor* descriptor = find_command(name);
    if (!descriptor) return false;
    if (descriptor->runs == Runs::on_main_thread) {
        reply(run_command(app, *descriptor, args_json));
        return true;
    }
    // The main loop (the windows, the tray, the shortcut, the other
    // commands) does not wait for the lock or the work. Each lane keeps the
    // order asked: a star's toggle before the reload that follows it, an
    // unload after the load before it.
    // A reply that could not reach the page must not follow work already
    // done: a message without a call number is refused before it is queued.
    if (!reply.answers_later()) {
        reply(fail("malformed command message: no call number for a later reply"));
        return true;
    }
    json arguments = arguments_of(args_json);
    if (descriptor->check)
        if (auto checked = descriptor->check(app, descriptor->name, arguments); !checked) {
            reply(std::move(checked));
            return true;
        }
    lane_of(app, descriptor->runs).post([&app, descriptor, arguments = std::move(arguments), reply = std::move(reply)] {
        // The page that asked is gone (reloaded, left) and its reply would be
        // dropped: a read goes before it holds the new page's calls up.
        if (descriptor->reply_only && !reply.page_waiting()) {
            reply(fail("a página que pediu o comando foi recarregada"));
            return;
        }
        reply(descriptor->run(app, descriptor->name, arguments));
    });
    return true;
}

}  // namespace murenta
