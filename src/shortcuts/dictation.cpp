/*
 * Takes a dictation from microphone to pasted text in steps that hand over through shared app
 * state. begin_recording leaves the target window in InjectionTarget while the Recorder gathers
 * the samples; stop_and_transcribe collects both under the Recorder's lock and moves them into a
 * DictationJob, so that process_recording works on data of its own. Settings are copied out, so
 * the cloud call, the wait for a turn and the paste run with no lock held here. Where the two
 * locks nest, the Recorder's comes before InjectionTarget's.
 */
#include "shortcuts/dictation.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "audio/feedback_tone.h"
#include "audio/recorder.h"
#include "commands/events.h"
#include "core/decimal_text.h"
#include "core/log.h"
#include "core/ordered_turns.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "injector/injector.h"
#include "settings/settings_file.h"
#include "shortcuts/dictionary_prompt.h"
#include "shortcuts/overlay.h"
#include "shortcuts/substitutions.h"
#include "stt/cloud.h"
#include "stt/engine.h"
#include "stt/models.h"
#include "vad/silence_watcher.h"
#include "vad/vad.h"

namespace murenta {
namespace {

constexpr std::size_t kTrimFrame = 160;  // 10 ms at 16 kHz
constexpr const char* kNoSpeech = "nenhuma fala detectada na gravação";
constexpr std::uint64_t kDoneShownMs = 1200;
// Long enough to read that the dictation was not saved in the history.
constexpr std::uint64_t kUnsavedDoneShownMs = 4000;

// The temporary lock lives until the return value has been copied, so the caller gets one
// consistent snapshot and holds nothing afterwards.
Settings copy_settings(App& app) { return *app.state().get<Settings>()->lock(); }

// Both silence checks of the pipeline end here with the same reason for the pages; only the log
// line tells which of them dropped the recording.
void skip(DictationJob& job, const char* log) {
    log_line(log);
    job.app.events().emit("transcription-skipped", reason_json(kNoSpeech));
    set_overlay_state_for(job.app, "nospeech", 1400);
}

// Makes sure a local model is loaded: the first installed catalogue model
// when none is. The reason of the failure otherwise.
std::optional<std::string> ensure_local_model(App& app) {
    auto engine = app.state().get<SttEngine>();
    // A model already loaded is kept, whichever it is; the catalogue is searched only when the
    // engine is empty.
    if (engine->lock()->loaded()) return std::nullopt;
    auto data_dir = app.data_dir();
    const ModelSpec* chosen = nullptr;
    if (data_dir) {
        for (const ModelSpec& spec : MODEL_CATALOG) {
            if (is_model_installed(*data_dir, spec.id)) {
                chosen = &spec;
                break;
            }
        }
    }
    if (!chosen) return "nenhum modelo instalado. Baixe um modelo na tela Modelos.";
    // A chosen model implies a data directory, since the search ran only with one, so the
    // dereference holds.
    auto path = model_path(*data_dir, chosen->id);
    if (!path) return "falha ao localizar modelo: " + path.error();
    auto loaded = engine->lock()->load(*path, std::string(chosen->id));
    if (!loaded) return "falha ao carregar modelo: " + loaded.error();
    return std::nullopt;
}

// The last field of each entry marks a key that exists only in sealed form: an empty api_key
// beside a filled sealed_api_key gives true, while two empty ones give false.
CloudKeysView keys_view(const CloudSttSettings& cloud) {
    CloudKeysView view;
    for (const CloudKey& key : cloud.keys)
        view.keys.push_back({key.id, key.label, key.provider, key.api_key, key.base_url, key.model,
                             key.api_key.empty() && !key.sealed_api_key.empty()});
    view.active_key_id = cloud.active_key_id;
    view.backup_key_id = cloud.backup_key_id;
    return view;
}

// Only what the model can use, so that no dictionary crashes or slows down
// a dictation; the stored words stay as they are.
std::string dictionary_prompt(App& app) {
    auto words = app.state().get<Db>()->lock()->list_dictionary();
    // A dictionary that cannot be read costs only the prompt; the dictation goes on without it.
    if (!words) return {};
    return dictionary_prompt_text(*words);
}

}  // namespace

void begin_recording(App& app) {
    // Read before the overlay is shown, so that nothing this function brings up can be taken for
    // the target.
    const WindowHandle target = app.window_system().foreground_window();
    app.state().get<InjectionTarget>()->lock()->window = target;
    log_line("janela alvo capturada: " + window_handle_text(target));

    const Settings settings = copy_settings(app);
    if (settings.sound_feedback) play_feedback_sound(app.audio_devices(), true);

    auto recorder_piece = app.state().get<Recorder>();
    std::optional<RecordingWatch> watch;
    {
        // One hold covers the start, the target and the watch. A stop on another thread needs the
        // same lock, so it finds either no recording of this start or one whose target is already
        // set.
        auto recorder = recorder_piece->lock();
        auto started = recorder->start(app.events(), std::nullopt, false, settings.mic_gain,
                                       vad_threshold_from_sensitivity(settings.vad_sensitivity));
        if (!started) {
            log_line("falha ao iniciar gravação: " + started.error());
            set_overlay_state_for(app, "error", 1400);
            return;
        }
        set_overlay_state(app, "listening");
        // Set only after a successful start, unlike `window` above, so a failed start leaves the
        // target of a recording untouched.
        app.state().get<InjectionTarget>()->lock()->recording = target;
        // Taken inside the hold so that it belongs to the recording just started. The failure path
        // returns earlier, so the optional is filled wherever it is read below.
        watch = recorder->watch();
    }
    // The watcher's stop is checked against its own recording when it runs:
    // the user may have stopped and started another one meanwhile.
    start_silence_watcher(*watch, [&app, watch = *watch] {
        // The watch is copied once more into the posted task, which may run after the watcher's
        // own callback is gone.
        app.shell().post([&app, watch] {
            if (watch.wants_stop()) run_stop_on_main(app);
        });
    });
}

void stop_and_transcribe(App& app) {
    const bool sound_feedback = app.state().get<Settings>()->lock()->sound_feedback;
    RecordingInfo info;
    std::vector<float> samples;
    bool had_speech = false;
    WindowHandle target = 0;
    OrderedTurns::Turn turn;
    {
        auto recorder = app.state().get<Recorder>()->lock();
        auto stopped = recorder->stop();
        // Leaves before the target or a turn is taken, so a second stop, such as a key release
        // after the silence watcher's stop, changes nothing and starts no job.
        if (!stopped) return;
        info = *stopped;
        samples = recorder->last_recording().value_or(std::vector<float>{});
        had_speech = recorder->had_speech();
        // Reading the target also resets it to 0, so it serves one recording only.
        target = std::exchange(app.state().get<InjectionTarget>()->lock()->recording, 0);
        // Taken within the hold so that turns follow the order of the stops; taken later, two
        // stops close together could swap places and paste in the wrong order.
        turn = app.paste_turns().take(target);
    }
    if (sound_feedback) play_feedback_sound(app.audio_devices(), false);
    // Read at the stop, so a sensitivity changed during the recording applies to the trim,
    // although the Recorder was started with the earlier value.
    const float threshold = vad_threshold_from_sensitivity(app.state().get<Settings>()->lock()->vad_sensitivity);

    app.events().emit("recording-stopped", recording_info_json(info));
    const std::uint64_t overlay_shown = set_overlay_state(app, "transcribing");
    // Shared only because the pool's tasks must be copyable; one owner runs it.
    auto job = std::make_shared<DictationJob>(DictationJob{app, std::move(samples), threshold, info.duration_secs,
                                                           had_speech, target, overlay_shown, std::move(turn)});
    app.workers().submit([job] { process_recording(std::move(*job)); });
}

void toggle_recording_now(App& app) {
    // The lock ends with this statement; both branches take it again themselves.
    const bool running = app.state().get<Recorder>()->lock()->is_recording();
    if (running)
        stop_and_transcribe(app);
    else
        begin_recording(app);
}

void run_stop_on_main(App& app) { stop_and_transcribe(app); }

void process_recording(DictationJob job) {
    App& app = job.app;
    // The live detector's verdict is already known, so it spares the trim. The trim may still find
    // nothing, because its threshold is the one read at the stop.
    if (!job.had_speech) return skip(job, "VAD: nenhuma fala detectada, gravação descartada");
    const std::vector<float> trimmed = trim_silence(job.samples, job.threshold, kTrimFrame);
    if (trimmed.empty()) return skip(job, "VAD: áudio sem fala após trim, gravação descartada");

    // Runs with the cloud enabled too, so the fallback to local recognition has a model before any
    // network call is made.
    if (auto missing = ensure_local_model(app)) {
        app.events().emit("transcription-failed", reason_json(*missing));
        hide_overlay_after(app, 900, job.overlay_shown);
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    const std::string language = app.state().get<Settings>()->lock()->language;
    const CloudSttSettings cloud = app.state().get<Settings>()->lock()->cloud_stt;
    const std::string prompt = dictionary_prompt(app);

    // The engine stays locked for the whole call, so local transcriptions run one at a time. The
    // dictionary prompt goes only this way; the cloud call gets none.
    auto transcribe_locally = [&] {
        return app.state().get<SttEngine>()->lock()->transcribe(trimmed, language, prompt);
    };
    // Empty means that no text has come from the cloud, which is different from a Result holding
    // an error. A cloud error is never stored here, so an error found below is the local engine's.
    std::optional<Result<std::string>> transcript;
    if (cloud.enabled && !cloud.keys.empty() && cloud.active_key_id) {
        auto answer = transcribe_with_cloud_keys(*app.http_client(), keys_view(cloud), trimmed, language);
        if (answer) {
            transcript.emplace(std::move(answer));
        } else {
            log_line("nuvem falhou, caindo para local: " + answer.error());
            mark_cloud_key(app, cloud, answer.error());
        }
    }
    if (!transcript) transcript.emplace(transcribe_locally());
    // Counts from before the cloud attempt, so after a fallback it includes the time the failed
    // call took.
    const float elapsed =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();

    if (!*transcript) {
        log_line("falha na transcrição: " + transcript->error());
        app.events().emit("transcription-failed", reason_json("falha na transcrição: " + transcript->error()));
        set_overlay_state_for(app, "error", 1400);
        return;
    }
    const std::string& text = transcript->value();
    log_line("transcrição concluída em " + decimal_text(elapsed, 2) + "s: " + text);

    auto substitutions = app.state().get<Db>()->lock()->list_substitutions();
    // If the substitutions cannot be read, the text is used as recognised.
    const std::string final_text =
        substitutions ? apply_substitutions(text, *substitutions) : text;
    if (final_text != text) log_line("substituições aplicadas: " + final_text);

    // In the order dictated for this window: the earlier texts paste and
    // save first, and one stuck in recognition only for a short while.
    if (!job.turn.wait(kEarlierTextWait))
        log_line("um ditado anterior para a mesma janela ainda não tem texto; este segue na frente");
    // A failed paste does not end the job: the text is still stored in the history and sent to the
    // pages with its error.
    auto injected = inject_text(app, final_text, job.target);
    if (!injected) log_line("falha ao inserir texto: " + injected.error());
    const bool inserted = injected.ok();

    const std::string language_now = app.state().get<Settings>()->lock()->language;
    const std::string model_id = app.state().get<SttEngine>()->lock()->model_id().value_or("");
    // The paste stands either way; a row that could not be stored is told to
    // the user, not only to the log.
    std::optional<std::string> not_saved;
    {
        auto db = app.state().get<Db>()->lock();
        auto id = db->insert_transcription(final_text, job.duration_secs, language_now, model_id);
        if (id) {
            log_line("histórico: registro #" + std::to_string(*id) + " salvo");
        } else {
            log_line("falha ao salvar histórico: " + id.error());
            not_saved = "o ditado não foi salvo no histórico: " + id.error();
        }
    }
    // Ended by hand once the row is stored, so history rows keep the order of the pastes and the
    // next dictation need not wait for the events below.
    job.turn.end();
    app.events().emit("history-updated", "null");
    app.events().emit("transcription-result",
                      transcription_result_json(final_text, job.duration_secs, inserted, not_saved,
                                                inserted ? std::nullopt : std::optional<std::string_view>(injected.error())));
    set_overlay_state_for(app, "done", not_saved ? kUnsavedDoneShownMs : kDoneShownMs);
}

void mark_cloud_key(App& app, const CloudSttSettings& snapshot, std::string_view error) {
    auto settings_piece = app.state().get<Settings>();
    {
        auto settings = settings_piece->lock();
        if (snapshot.active_key_id) {
            // Searches the live settings by id instead of writing the snapshot back: edits made
            // during the call survive, and a key deleted meanwhile matches nothing.
            for (CloudKey& key : settings->cloud_stt.keys) {
                if (key.id != *snapshot.active_key_id) continue;
                key.last_error = std::string(error);
                key.healthy = false;
            }
        }
    }
    auto data_dir = app.data_dir();
    // Without a data directory the mark stays in memory only.
    if (!data_dir) return;
    // Locked afresh, so the file gets the settings as they are now, including changes made since
    // the first hold.
    auto settings = settings_piece->lock();
    (void)save_settings(*data_dir, *settings, app.key_protector());
}

}  // namespace murenta
