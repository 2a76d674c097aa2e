#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/app_config.h"
#include "app/assets.h"
#include "app/tray.h"
#include "audio/recorder.h"
#include "commands/dispatcher.h"
#include "commands/export.h"
#include "core/log.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/icons.h"
#include "platform/linux/aes_gcm_key_protector.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/gio_opener.h"
#include "platform/linux/gtk_fatal_dialog.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/portaudio_audio_device.h"
#include "platform/linux/sni_tray.h"
#include "settings/data_dir.h"
#include "settings/settings_file.h"
#include "shortcuts/dictation.h"
#include "shortcuts/shortcuts.h"
#include "stt/engine.h"
#include "stt/models.h"

namespace murenta {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

FatalDialogText fatal_start_text(const std::string& message, const StartupStep& step) {
    std::string body = "Não foi possível " + step.action;
    body += step.file ? ":\n" + step.file->string() : std::string(".");
    body += "\n\n" + message + "\n\nO programa será encerrado quando esta mensagem for fechada.";
    return {"Murenta: erro ao iniciar", "O Murenta não pôde iniciar", std::move(body), "Fechar"};
}

// Started from a desktop menu, the program has no terminal: standard error
// reaches nobody, so the message is also shown until the user has read it.
[[noreturn]] void stop_with_fatal_message(const std::string& message, const StartupStep& step, int code) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    (void)make_gtk_fatal_dialog()->show_and_wait(fatal_start_text(message, step));
    ::_exit(code);
}

const StartupStep context_step{"preparar a configuração do programa", std::nullopt};

// What the context thread builds: the configuration and the page files.
struct GeneratedContext {
    ApplicationConfig config;
    const AssetTable* assets = nullptr;
};

// The configuration is assembled on a thread of its own with an 8 MiB stack,
// joined at once: the main thread's stack is kept small.
std::optional<GeneratedContext> build_context_on_large_stack() {
    struct Job {
        std::optional<GeneratedContext> context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->context = GeneratedContext{generated_config(), &embedded_asset_table()};
            } catch (...) {
                job->context.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) stop_with_fatal_message("unable to create thread with 8MiB stack", context_step, 101);
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

// A pipeline may still be recognising or waiting for the cloud, and
// recordings, downloads and tone players run on detached threads: the process
// ends here without waiting for them and without unwinding what they use.
[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

Result<void> setup_app(App& app) {
    StartupStep step;
    return setup_app(app, step);
}

Result<void> setup_app(App& app, StartupStep& step) {
    auto& state = app.state();
    state.manage(std::make_shared<Guarded<Recorder>>(app.audio_devices()));
    state.manage(std::make_shared<Guarded<SttEngine>>());
    state.manage(std::make_shared<Guarded<InjectionTarget>>());

    auto data_dir = app.data_dir();
    Settings settings = data_dir ? load_settings(*data_dir, app.key_protector()) : Settings{};
    log_line(std::string("settings carregadas: onboarding_done=") + (settings.onboarding_done ? "true" : "false"));
    state.manage(std::make_shared<Guarded<Settings>>(std::move(settings)));

    step = {"encontrar a pasta de dados do programa", std::nullopt};
    if (!data_dir) return fail(data_dir.error());
    step = {"abrir o histórico", *data_dir / "murenta.db"};
    auto db = Db::open(*data_dir);
    if (!db) return fail(db.error());
    if (auto warning = history_write_warning(*db)) log_line("aviso: " + *warning);
    state.manage(std::make_shared<Guarded<Db>>(std::move(*db)));
    // An export killed before its rename leaves a hidden temporary of up to
    // many megabytes; no later export has its name, so this start clears it.
    remove_stale_export_temporaries(*data_dir);

    auto downloads = ModelDownloads::create(*data_dir, app.http_client(), app.events());
    app.start_model_download = [downloads](std::string model_id) { downloads->start(std::move(model_id)); };

    TrayActions actions{
        .toggle_recording_now = [&app] { app.toggle_recording_now(); },
        .show_main_window = [&app] { show_main_window(app); },
        .exit_program = [&app](int code) { app.exit(code); },
    };
    step = {"criar o ícone na bandeja do sistema", std::nullopt};
    if (auto tray = build_tray(app.tray_host(), tray_icon_png(), std::move(actions)); !tray) return tray;

    (void)register_saved_shortcut(app);

    // The audio layer probes the sound system for a while. The pages' first
    // device list starts that probe, in its lane; should no page ask (one
    // that failed to load), this still spares the first dictation the delay.
    std::thread([devices = app.audio_devices()] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        devices->warm_up();
    }).detach();
    return {};
}

bool on_main_window_event(App& app, std::string_view window_label, WindowEventKind kind) {
    if (kind != WindowEventKind::close_requested || window_label != "main") return false;
    if (ShellWindow* main = app.shell().window("main")) (void)main->hide();
    return true;
}

void show_main_window(App& app) {
    ShellWindow* main = app.shell().window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->focus();
}

void run() {
    auto context = build_context_on_large_stack();
    if (!context)
        stop_with_fatal_message("the generated application context failed during its creation", context_step, 101);
    const AssetSource assets(*context->assets);

    // The shell's hooks need the application, which needs the shell: the
    // hooks reach it through this slot, filled before the loop starts.
    App* running_app = nullptr;
    GtkShellConfig shell_config;
    shell_config.windows = context->config.windows;
    shell_config.default_icon_rgba = context->config.default_window_icon_rgba;
    shell_config.assets = [&assets](std::string_view path) -> std::optional<PageAsset> {
        auto served = serve_asset(assets, path);
        if (!served) return std::nullopt;
        return PageAsset{std::move(served->bytes), std::string(served->mime)};
    };
    shell_config.deferred_commands = [&running_app](std::string_view, std::string_view command,
                                                    const std::string& args, CommandReply reply) {
        return dispatch_command_deferred(*running_app, command, args, std::move(reply));
    };
    shell_config.window_events = [&running_app](std::string_view label, WindowEventKind kind) {
        return running_app && on_main_window_event(*running_app, label, kind);
    };

    auto shell = GtkShell::create(std::move(shell_config));
    StartupStep step{"abrir as janelas do programa", std::nullopt};
    if (!shell) stop_with_fatal_message("error while running Murenta: " + shell.error(), step, 101);

    PlatformServices services;
    services.audio_devices = make_portaudio_audio_devices();
    services.key_protector = make_user_key_protector();
    services.tray_host = make_sni_tray_host();
    services.global_shortcuts = make_x11_global_shortcuts();
    services.clipboard = make_gtk_clipboard();
    services.window_system = make_x11_window_system();
    services.http_client = make_curl_http_client();
    services.opener = make_gio_opener();
    App app(**shell, std::move(services), data_dir_from_environment);
    app.toggle_recording_now = [&app] { toggle_recording_now(app); };
    running_app = &app;

    auto exit_code = (*shell)->run([&app, &step](Shell&) { return setup_app(app, step); });
    if (!exit_code) stop_with_fatal_message(exit_code.error(), step, 101);
    // The loop has ended and its windows are gone from the screen; the key
    // grab goes too, so that a new start can take the shortcut at once.
    app.global_shortcuts().unregister_all();
    // A quit right after the start can come while the sound system is being
    // probed; that probe is let finish (a fifth of a second, as a rule).
    (void)app.audio_devices()->finish_start(std::chrono::seconds(3));
    end_process(*exit_code);
}

void app_main() { run(); }

}  // namespace murenta
