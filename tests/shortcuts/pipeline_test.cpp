// The dictation pipeline, one row per outcome: fakes of the desktop, the
// cloud service and the timers, a real history database, and the real
// whisper.cpp engine with scripted model files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "audio/recorder.h"
#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/curl_http_client.h"
#include "scripted_model.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "shortcuts/dictation.h"
#include "shortcuts/overlay.h"
#include "stt/engine.h"
#include "stt/loopback_servers.h"
#include "stt/models.h"
#include "support/manual_scheduler.h"
#include "support/immutable_flag.h"
#include "support/patience.h"
#include "support/temp_dir.h"
#include "vad/vad.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using testing::ManualScheduler;

// Stands for the window that had the focus when a dictation began. It must differ from the handles
// the fixture gives to the program's own windows, 0x100 and 0x200, or a paste would be refused.
// Logs and window calls print it in hex, so the tests look for "0x4242".
constexpr WindowHandle kTarget = 0x4242;

std::vector<float> tone(float seconds, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return samples;
}

// Half a second of silence, two seconds of "speech", half a second of silence.
std::vector<float> spoken() {
    // At 16 kHz, 8000 samples are half a second. With 32000 samples of tone and 8000 more of
    // silence the result is 48000 samples, exactly 3 seconds, which is why the jobs made from it
    // usually pass a duration of 3.0.
    std::vector<float> samples(8000, 0.0f);
    const auto voice = tone(2.0f, 0.2f);
    samples.insert(samples.end(), voice.begin(), voice.end());
    samples.insert(samples.end(), 8000, 0.0f);
    return samples;
}

// Sets just these three fields and leaves the rest at their defaults. A test that needs another
// service address sets base_url on the result before storing the key.
CloudKey cloud_key(std::string id, std::string label, std::string api_key) {
    CloudKey key;
    key.id = std::move(id);
    key.label = std::move(label);
    key.api_key = std::move(api_key);
    return key;
}

// Builds a whole App around fakes and keeps handles on them, so a test can script the input and
// inspect the effects. Members are destroyed in reverse order: the App goes first, while the shell
// it refers to still exists, and the temporary directory with the database goes last.
struct Pipeline {
    murenta::testing::TempDir home;
    FakeShell shell;
    // References into the shell, not copies: a handle set here is the one the App sees, and the
    // window calls it makes can be read back here.
    FakeShellWindow& main_window = shell.add_window("main", true);
    FakeShellWindow& overlay = shell.add_window("overlay");
    // Borrowed pointers. The objects move into the App's services in the constructor, so these may
    // be used only while the App lives.
    FakeClipboard* clipboard = nullptr;
    FakeWindowSystem* windows = nullptr;
    ManualScheduler* scheduler = nullptr;
    // Shared with the App, so a test can script answers and count posts after handing it over. It
    // stays unused when the constructor is given a client of its own.
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
    std::unique_ptr<App> app;

    // The cloud is `client` when given, the scripted fake otherwise.
    explicit Pipeline(std::shared_ptr<HttpClient> client = nullptr) {
        // Known handles let a test aim a dictation at the program itself: a job whose target is
        // 0x100 has started in the main window.
        main_window.handle = 0x100;
        overlay.handle = 0x200;
        PlatformServices services;
        // One device, 16 kHz mono float, the same format as the samples of spoken(), so a test can
        // deliver those directly as microphone input.
        devices->set_devices({FakeAudioDevices::Device{"Microfone", StreamConfig{16000, 1, SampleFormat::F32}, {}}});
        devices->set_default_device(0);
        services.audio_devices = devices;
        services.key_protector = std::make_unique<murenta::testing::FakeKeyProtector>();
        auto clip = std::make_unique<FakeClipboard>();
        // The raw pointer has to be taken before the move, since the unique_ptr is empty
        // afterwards. The window system and the scheduler below follow the same pattern.
        clipboard = clip.get();
        services.clipboard = std::move(clip);
        auto win = std::make_unique<FakeWindowSystem>();
        windows = win.get();
        // Joins the fake target window to the fake clipboard, so that fetched() can show which
        // texts a paste really delivered, and in what order. The clipboard must exist by now.
        windows->target_reads = clipboard;
        services.window_system = std::move(win);
        auto timers = std::make_unique<ManualScheduler>();
        scheduler = timers.get();
        services.scheduler = std::move(timers);
        services.http_client = client ? std::move(client) : http;
        // The directory is captured by value, so the callback the App keeps does not depend on the
        // fixture's address or lifetime.
        app = std::make_unique<App>(shell, std::move(services), [dir = data_dir()]() -> Result<fs::path> { return dir; });
        auto& state = app->state();
        // The pipeline and the tests reach these objects by type through the App's state, so they
        // must be in place before a recording or a job is started. Both sides share the same
        // guarded instance: settings changed by a test are the ones the pipeline reads, and marks
        // made by the pipeline are visible to the test.
        state.manage(std::make_shared<Guarded<Recorder>>(devices));
        state.manage(std::make_shared<Guarded<SttEngine>>());
        state.manage(std::make_shared<Guarded<InjectionTarget>>(InjectionTarget{kTarget}));
        state.manage(std::make_shared<Guarded<Settings>>());
        auto db = Db::open(data_dir());
        EXPECT_TRUE(db) << db.error();
        state.manage(std::make_shared<Guarded<Db>>(std::move(*db)));
    }

    fs::path data_dir() const { return home.path() / "com.murenta.app"; }
    Guarded<Settings>& settings() { return *app->state().get<Settings>(); }
    Guarded<Db>& db() { return *app->state().get<Db>(); }

    // Writes a model file where the program looks for an installed model with this id. A bar in
    // the script separates the pieces of text the model emits: " olá| mundo" is heard as "olá
    // mundo". The cut can leave the file incomplete, to make loading fail. An ASSERT here ends
    // only this helper, not the test that called it.
    void install_model(std::string_view id, const std::string& script, tools::FileCut cut = tools::FileCut::none) {
        tools::ScriptedModel model;
        model.dims = tools::test_dims();
        model.default_text = tools::split_script(script);
        auto path = model_path(data_dir(), id);
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(tools::write_scripted_model(model, cut, *path), "");
    }

    // Making a job already takes its place in the queue of its target window, long before it is
    // processed. Two jobs for one window must therefore be made in the order their texts are
    // expected, and a job that is made but not yet processed holds back the later ones. The
    // duration is passed on as given and is not computed from the samples.
    DictationJob job(std::vector<float> samples, bool had_speech, float duration, WindowHandle target = kTarget) {
        // Its turn among the dictations for `target`, as at a stop: in the order the jobs are made.
        return DictationJob{*app, std::move(samples), vad_threshold_from_sensitivity(0.85f), duration, had_speech,
                            target, {}, app->paste_turns().take(target)};
    }

    // Runs the pipeline on a thread of its own while this thread serves the
    // main loop; returns what it logged.
    std::string run(DictationJob job) {
        ::testing::internal::CaptureStdout();
        // Atomic because the worker writes it while this thread polls it. Google Test allows one
        // stdout capture at a time, so a test that captures by itself has to start its threads
        // without this helper.
        std::atomic<bool> done{false};
        // The pipeline needs the main loop for its clipboard work. Called directly on this thread
        // it would wait for a loop that nobody serves, hence the second thread. The reference
        // captures are fine because the join comes before the return.
        std::thread worker([&] {
            process_recording(std::move(job));
            done = true;
        });
        while (!done) {
            shell.run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        // The worker may have posted something between the last round of the loop and setting
        // done. Without this extra round those tasks would stay queued and their effects would be
        // missing from the checks.
        shell.run_posted();
        return ::testing::internal::GetCapturedStdout();
    }

    // Serves the main loop until `done`, or for at most a minute, stretched by
    // the tests' patience (a loaded machine transcribes slowly).
    bool serve_until(const std::function<bool()>& done) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // test.
        const auto until = std::chrono::steady_clock::now() + testing::patient(std::chrono::seconds(60));
        while (!done() && std::chrono::steady_clock::now() < until) {
            shell.run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asks once more instead of returning the loop's reason for ending, so a condition that
        // came true just at the deadline still counts. A predicate that only looks at the clock
        // turns this function into a pause during which the main loop keeps running.
        return done();
    }

    // Keeps just the focus changes, so a test can check which window was chosen without depending
    // on the paste calls in between.
    std::vector<std::string> activations() const {
        std::vector<std::string> out;
        for (const auto& call : windows->calls())
            if (call.starts_with("activate")) out.push_back(call);
        return out;
    }

    // Joins name and JSON payload with a space, so an event without data reads "history-updated
    // null" and a whole sequence can be compared as plain strings.
    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell.events()) out.push_back(name + " " + payload);
        return out;
    }

    // The database lock lasts only for the query. A failed query records a test failure and then
    // returns an empty list, so a test that expects an empty history cannot pass by way of an
    // error.
    std::vector<HistoryEntry> history() {
        auto entries = db().lock()->list_history(std::nullopt, false);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<HistoryEntry>{};
    }
};

// The samples do contain the tone, so it is the flag of the live detector alone that decides here.
// A usable model is installed to show that the skip comes before the engine is touched.
TEST(ProcessRecording, NoSpeechByTheLiveDetectorIsSkipped) {
    Pipeline p;
    p.install_model("base-q5_1", " não| deve");
    const std::string log = p.run(p.job(spoken(), false, 3.0f));
    EXPECT_EQ(log, "[murenta] VAD: nenhuma fala detectada, gravação descartada\n");
    EXPECT_EQ(p.event_lines(), (std::vector<std::string>{
                                   R"(transcription-skipped {"reason":"nenhuma fala detectada na gravação"})",
                                   R"(overlay-state {"visible":true,"state":"nospeech"})"}));
    // One timer is pending, the one that hides the overlay. Its delay depends on the outcome: 1400
    // for a skip or an error state, 1200 for a success, 900 for a failure without an overlay state
    // of its own.
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
    EXPECT_TRUE(p.history().empty());
    // Loading a model is slow, so a recording without speech must end before that step.
    EXPECT_FALSE(p.app->state().get<SttEngine>()->lock()->loaded());
}

// The opposite of the case above: the live detector claims speech, but the 32000 samples are two
// seconds of zeros and trimming leaves nothing. No model is installed, yet the outcome is a skip
// and not a missing model, so trimming comes before the model lookup. The events match the other
// skip; only the log tells them apart.
TEST(ProcessRecording, NothingLeftAfterTrimmingIsSkipped) {
    Pipeline p;
    const std::string log = p.run(p.job(std::vector<float>(32000, 0.0f), true, 2.0f));
    EXPECT_EQ(log, "[murenta] VAD: áudio sem fala após trim, gravação descartada\n");
    EXPECT_EQ(p.event_lines(), (std::vector<std::string>{
                                   R"(transcription-skipped {"reason":"nenhuma fala detectada na gravação"})",
                                   R"(overlay-state {"visible":true,"state":"nospeech"})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
}

// The cloud is enabled and has an active key, so the missing local model is the only reason to
// stop. The pipeline insists on a local model first, because it is what a failed cloud call falls
// back to.
TEST(ProcessRecording, WithoutAnInstalledModelItFailsAndNeverCallsTheCloud) {
    Pipeline p;
    {
        // The inner block releases the lock before the pipeline starts. Held any longer, it would
        // block the worker thread when that reads the settings, and run() would never return.
        auto settings = p.settings().lock();
        settings->cloud_stt.enabled = true;
        settings->cloud_stt.keys.push_back(cloud_key("k1", "A", "sk-a"));
        settings->cloud_stt.active_key_id = "k1";
    }
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_EQ(log, "");
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  R"(transcription-failed {"reason":"nenhum modelo instalado. Baixe um modelo na tela Modelos."})"}));
    // There is no overlay-state event for this failure, but the overlay still shows "transcribing"
    // from the stop, so its hide must be scheduled all the same.
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{900}));
    EXPECT_TRUE(p.http->posts().empty());
    EXPECT_TRUE(p.history().empty());
}

// The next dictation starts while this one finds no model: its "listening"
// outlives this one's hide.
TEST(ProcessRecording, AMissingModelsHideLeavesTheNextDictationsOverlayShown) {
    Pipeline p;
    DictationJob job = p.job(spoken(), true, 3.0f);
    // set_overlay_state returns a mark for this particular showing, and the job carries it along.
    // The next call replaces the showing, so when the job later asks for its hide, the mark no
    // longer fits and the hide is dropped.
    job.overlay_shown = set_overlay_state(*p.app, "transcribing");
    set_overlay_state(*p.app, "listening");
    p.run(std::move(job));
    // Fires the pending hide at once instead of waiting, then serves the main loop for whatever
    // the timer posted. If the hide took effect, an overlay event would follow the failure and the
    // window would be invisible.
    p.scheduler->run_all();
    p.shell.run_posted();
    EXPECT_EQ(p.event_lines().back(),
              R"(transcription-failed {"reason":"nenhum modelo instalado. Baixe um modelo na tela Modelos."})");
    EXPECT_TRUE(p.overlay.is_visible());
}

// The file exists and is found, so this gets past the check for an installed model and fails
// inside whisper.cpp, whose own sentence ends up in the reason. The log must hold neither a
// finished nor a failed transcription, since none was begun.
TEST(ProcessRecording, AModelThatCannotBeLoadedFailsWithTheEnginesText) {
    Pipeline p;
    p.install_model("base-q5_1", " x", tools::FileCut::header_only);
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_EQ(log.find("transcri"), std::string::npos) << log;
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  R"(transcription-failed {"reason":"falha ao carregar modelo: Failed to create a new whisper context."})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{900}));
}

TEST(ProcessRecording, ACloudFailureFallsBackToTheLocalModelAndMarksTheActiveKey) {
    Pipeline p;
    p.install_model("small-q5_1", " olá| mundo");
    {
        auto settings = p.settings().lock();
        settings->cloud_stt.enabled = true;
        settings->cloud_stt.keys.push_back(cloud_key("k1", "Principal", "sk-a"));
        settings->cloud_stt.keys.push_back(cloud_key("k2", "Reserva", "sk-b"));
        // The active key is tried first and the backup second.
        settings->cloud_stt.active_key_id = "k1";
        settings->cloud_stt.backup_key_id = "k2";
    }
    FakeHttpClient::Outcome refused;
    refused.failure = "Couldn't connect to server";
    // A single scripted outcome serves both posts here, so the active and the backup key fail in
    // the same way.
    p.http->script({refused});
    const std::string log = p.run(p.job(spoken(), true, 3.0f));

    EXPECT_EQ(p.http->posts().size(), 2u);
    // The reported error is that of the last key tried, the backup "Reserva", although the mark
    // goes to the active key.
    EXPECT_NE(log.find("[murenta] nuvem falhou, caindo para local: chave 'Reserva': falha na chamada à API: Couldn't connect to server\n"),
              std::string::npos)
        << log;
    // Both test keys begin with "sk-", so this shows that no key reaches the log.
    EXPECT_EQ(log.find("sk-"), std::string::npos);
    {
        auto settings = p.settings().lock();
        // Only the active key is marked, and with the last error, which names the other key. The
        // backup keeps its healthy state even though its call failed too.
        EXPECT_FALSE(settings->cloud_stt.keys[0].healthy);
        EXPECT_EQ(settings->cloud_stt.keys[0].last_error, "chave 'Reserva': falha na chamada à API: Couldn't connect to server");
        EXPECT_TRUE(settings->cloud_stt.keys[1].healthy);
        EXPECT_EQ(settings->cloud_stt.keys[1].last_error, "");
    }
    // The mark has to reach the disk as well as memory, or it would be lost at the next start. The
    // names in the file are in camel case, unlike the fields.
    std::ifstream file(p.data_dir() / "settings.json");
    ASSERT_TRUE(file);
    const auto saved = nlohmann::json::parse(file);
    EXPECT_EQ(saved["cloudStt"]["keys"][0]["healthy"], false);
    EXPECT_EQ(saved["cloudStt"]["keys"][0]["lastError"], "chave 'Reserva': falha na chamada à API: Couldn't connect to server");
    EXPECT_EQ(saved["cloudStt"]["keys"][1]["healthy"], true);

    const auto history = p.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "olá mundo");
    // History records the model that really produced the text, here the local one, not the cloud
    // that was asked first.
    EXPECT_EQ(history[0].model, "small-q5_1");
    EXPECT_EQ(p.clipboard->text(), "olá mundo");
    const auto lines = p.event_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "history-updated null");
    EXPECT_EQ(lines[1], R"(transcription-result {"text":"olá mundo","durationSecs":3.0,"inserted":true})");
    EXPECT_EQ(lines[2], R"(overlay-state {"visible":true,"state":"done"})");
}

// A service whose answer never ends, through the real HTTP client: the cap
// ends the call with its sentence, and the dictation is the local model's.
TEST(ProcessRecording, AnEndlessCloudAnswerEndsAtTheCapAndFallsBackToTheLocalModel) {
    // 10485760 bytes are 160 pieces of 65536, so the piece after that passes the cap. Spaces are
    // valid before a JSON value, so the content itself gives no reason to stop early. Declared
    // before the server because its handler refers to this string until the server is gone.
    const std::string piece(65'536, ' ');
    murenta::testing::HttplibServer service;
    service.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request&, httplib::Response& res) {
        // The provider never signals the end of the body. It stops only when the write fails,
        // which happens once the client has hung up.
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            return sink.write(piece.data(), piece.size());
        });
    });
    service.start();
    // Replaces the scripted fake with the curl client, since the size cap is applied while a real
    // answer is being received.
    Pipeline p(make_curl_http_client());
    p.install_model("small-q5_1", " olá| mundo");
    {
        auto settings = p.settings().lock();
        settings->cloud_stt.enabled = true;
        CloudKey key = cloud_key("k1", "Sem fim", "sk-a");
        // The client adds the rest of the path, "/audio/transcriptions", to this base, which
        // together gives the route registered above.
        key.base_url = service.base("http") + "/v1";
        settings->cloud_stt.keys.push_back(key);
        settings->cloud_stt.active_key_id = "k1";
    }
    const std::string log = p.run(p.job(spoken(), true, 3.0f));

    const std::string error = "chave 'Sem fim': a resposta passa do limite de 10485760 bytes";
    EXPECT_NE(log.find("[murenta] nuvem falhou, caindo para local: " + error + "\n"), std::string::npos) << log;
    {
        auto settings = p.settings().lock();
        EXPECT_FALSE(settings->cloud_stt.keys[0].healthy);
        EXPECT_EQ(settings->cloud_stt.keys[0].last_error, error);
    }
    const auto history = p.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "olá mundo");
    EXPECT_EQ(p.clipboard->text(), "olá mundo");
}

TEST(ProcessRecording, ATranscriptionErrorShowsTheErrorState) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    // The explicit length is needed: built from the literal alone, the string would end at the
    // null character and hold just "p". A language like this cannot be passed on as a C string, so
    // the engine refuses it instead of using a shortened one.
    p.settings().lock()->language = std::string("p\0t", 3);
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_EQ(log, "[murenta] falha na transcrição: o idioma contém um caractere nulo\n");
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  R"(transcription-failed {"reason":"falha na transcrição: o idioma contém um caractere nulo"})",
                  R"(overlay-state {"visible":true,"state":"error"})"}));
    // Unlike a missing or broken model, this failure sets the "error" state, and the overlay stays
    // for 1400 instead of 900 so that it can be noticed.
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
    EXPECT_TRUE(p.history().empty());
}

TEST(ProcessRecording, ASuccessIsSubstitutedPastedStoredAndReported) {
    Pipeline p;
    p.install_model("base-q5_1", " olá| mundo");
    // Stored in capitals while the model says "mundo", so the match has to ignore case. The
    // replacement keeps its own spelling, "World".
    ASSERT_TRUE(p.db().lock()->add_substitution("MUNDO", "World"));
    const std::string log = p.run(p.job(spoken(), true, 3.0f));

    // Two decimals with a point, also under pt_BR.UTF-8.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[murenta\] transcrição concluída em \d+\.\d\ds: olá mundo\n)")))
        << log;
    // Fixes the order of the steps: the text as recognised, then substituted, then pasted, and
    // saved last. The search starts at the "s:" after the seconds because the time differs from
    // run to run.
    EXPECT_NE(log.find("s: olá mundo\n[murenta] substituições aplicadas: olá World\n"
                       "[murenta] texto inserido via Ctrl+V (destino 0x4242)\n[murenta] histórico: registro #1 salvo\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.clipboard->text(), "olá World");
    // The target must get the focus back before the paste, or the keystroke would land in whatever
    // window is in front.
    EXPECT_EQ(p.windows->calls(), (std::vector<std::string>{"activate 0x4242", "paste"}));
    const auto history = p.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "olá World");
    EXPECT_FLOAT_EQ(history[0].durationSecs, 3.0f);  // the whole recording, not the trimmed two seconds
    EXPECT_EQ(history[0].language, "pt");
    EXPECT_EQ(history[0].model, "base-q5_1");
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  "history-updated null",
                  R"(transcription-result {"text":"olá World","durationSecs":3.0,"inserted":true})",
                  R"(overlay-state {"visible":true,"state":"done"})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1200}));
    // The overlay is placed first and shown after that, so it never appears at its old position.
    EXPECT_EQ(p.overlay.calls, (std::vector<std::string>{"move", "show"}));
    EXPECT_EQ(p.overlay.rect.x, 800);
    EXPECT_EQ(p.overlay.rect.y, 870);
}

TEST(ProcessRecording, AHistoryThatCannotBeWrittenKeepsThePasteAndSaysTheDictationWasNotSaved) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    // The fixture has already opened the database, but SQLite needs to create a journal file next
    // to it for a write. The flag forbids new files in the directory, so the write fails while the
    // existing file can still be read. Setting it takes rights that an ordinary user may lack,
    // hence the message.
    ASSERT_TRUE(testing::set_immutable(p.data_dir(), true)) << "the immutable flag is needed for this case";
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    // Cleared before the checks, because the temporary directory could not be removed while the
    // flag is set.
    testing::set_immutable(p.data_dir(), false);

    EXPECT_NE(log.find("[murenta] texto inserido via Ctrl+V (destino 0x4242)\n"
                       "[murenta] falha ao salvar histórico: unable to open database file\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.clipboard->text(), "olá");
    EXPECT_TRUE(p.history().empty());
    // The update event is sent even though nothing was stored, and the result still says the text
    // was inserted. The failure travels in a field of its own, historyError, so the pages can show
    // both facts.
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  "history-updated null",
                  R"(transcription-result {"text":"olá","durationSecs":3.0,"inserted":true,)"
                  R"("historyError":"o ditado não foi salvo no histórico: unable to open database file"})",
                  R"(overlay-state {"visible":true,"state":"done"})"}));
    // Shown long enough to be read.
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{4000}));
    // The directory is writable again by now, so this warning rests on the earlier failed write
    // and not on a new attempt.
    EXPECT_EQ(history_write_warning(*p.db().lock()),
              "o histórico não pode ser salvo: unable to open database file");
}

TEST(ProcessRecording, APasteIntoOurOwnWindowIsRefusedButTheDictationIsStored) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    // A known content shows whether the clipboard was touched. It must still be there afterwards,
    // so the refusal has to come before the text is copied.
    p.clipboard->preset("antes");
    const std::string log = p.run(p.job(spoken(), true, 3.0f, 0x100));  // started in the main window
    EXPECT_NE(log.find("[murenta] falha ao inserir texto: janela alvo pertence ao próprio Murenta\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.clipboard->text(), "antes");
    // Not even an activate is allowed: the target is checked before the focus is moved.
    EXPECT_TRUE(p.windows->calls().empty());
    EXPECT_EQ(p.history().size(), 1u);
    // The pages are told why.
    EXPECT_EQ(p.event_lines()[1], R"(transcription-result {"text":"olá","durationSecs":3.0,"inserted":false,)"
                                  R"("insertError":"janela alvo pertence ao próprio Murenta"})");
}

TEST(ProcessRecording, ATextGoesToTheWindowFocusedAtItsStartNotToALaterDictations) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    ::testing::internal::CaptureStdout();
    // begin_recording takes the window in front at that moment as the target, so the foreground
    // has to be set before each start.
    p.windows->foreground = 0xA;
    begin_recording(*p.app);
    ASSERT_TRUE(p.devices->deliver(spoken()));
    {
        // A's text is being recognised while B gets the focus and a short
        // tap starts and ends a dictation there.
        auto engine = p.app->state().get<SttEngine>()->lock();
        stop_and_transcribe(*p.app);
        p.windows->foreground = 0xB;
        begin_recording(*p.app);
        stop_and_transcribe(*p.app);
        EXPECT_TRUE(p.serve_until([&] {  // B's dictation is over
            const auto events = p.shell.events();
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.first == "transcription-skipped"; });
        }));
    }
    // The paste arriving is not yet the end of A's job: history and events come after it. So the
    // workers are waited for and the main loop is served once more before the log is read.
    EXPECT_TRUE(p.serve_until([&] { return !p.clipboard->fetched().empty(); }));
    p.app->workers().wait_idle();
    p.shell.run_posted();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.activations(), (std::vector<std::string>{"activate 0xa"})) << log;
    EXPECT_EQ(p.clipboard->fetched(), (std::vector<std::string>{"olá"}));
    EXPECT_NE(log.find("[murenta] texto inserido via Ctrl+V (destino 0xa)\n"), std::string::npos) << log;
    EXPECT_EQ(p.app->state().get<InjectionTarget>()->lock()->window, 0xBu);  // still the last start's
}

// Dictation A goes to the cloud first, B after it, answered at once. For one
// window B's text waits for A's: when A's answer comes a moment after B's
// text is ready, A is pasted and saved first; when A's call hangs, B waits
// only kEarlierTextWait and goes ahead, and A still comes through, once,
// when its call returns. B for another window never waits for A.
TEST(ProcessRecording, TextsForOneWindowComeInTheOrderDictatedAndAHungCallHoldsThemOnlyAShortWhile) {
    const struct {
        const char* name;
        WindowHandle b_window;
        bool a_hangs;  // A's call returns only once B is over; else a moment after B's text is ready
        std::vector<std::string> texts;  // pasted, and saved, in this order
        bool b_passes;  // B tells that it went ahead of A
    } cases[] = {
        {"one window, A answered a moment after B", 0xA, false, {"nuvem a", "nuvem b"}, false},
        {"one window, A hangs", 0xA, true, {"nuvem b", "nuvem a"}, true},
        {"another window, A hangs", 0xB, true, {"nuvem b", "nuvem a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.install_model("base-q5_1", " local");
        {
            auto settings = p.settings().lock();
            settings->cloud_stt.enabled = true;
            settings->cloud_stt.keys.push_back(cloud_key("k1", "Principal", "sk-a"));
            settings->cloud_stt.active_key_id = "k1";
        }
        // The gate that holds A's cloud call. These variables are declared after the fixture and
        // so vanish before it, while the HTTP fake still holds a hook that refers to them. That is
        // why the hook is removed at the end of the case.
        std::mutex gate_lock;
        std::condition_variable gate_changed;
        bool let_go = false;
        p.http->before_post([&](std::size_t number) {
            // Posts are numbered from 1. Only the first, A's, is held; B's passes freely.
            if (number != 1) return;
            std::unique_lock guard(gate_lock);
            // Waits on the flag and not just on the signal, so it does not matter whether the gate
            // is opened before or after the call gets here, and a spurious wakeup changes nothing.
            gate_changed.wait(guard, [&] { return let_go; });
        });
        FakeHttpClient::Outcome first_answer;
        first_answer.answer.status = 200;
        first_answer.answer.body = R"({"text":"nuvem a"})";
        FakeHttpClient::Outcome second_answer;
        second_answer.answer.status = 200;
        second_answer.answer.body = R"({"text":"nuvem b"})";
        // Answers are handed out in the order of the posts, so A has to post first to get "nuvem
        // a". The wait for one post before B is started makes sure of that.
        p.http->script({first_answer, second_answer});
        const auto open_gate = [&] {
            {
                std::lock_guard guard(gate_lock);
                let_go = true;
            }
            gate_changed.notify_all();
        };

        ::testing::internal::CaptureStdout();
        std::atomic<bool> first_done{false};
        std::atomic<bool> second_done{false};
        // Both jobs made now, A first: their turns are taken in the order of the stops.
        std::thread first([&, job = p.job(spoken(), true, 3.0f, 0xA)]() mutable {
            process_recording(std::move(job));
            first_done = true;
        });
        std::thread second;
        auto second_job = p.job(spoken(), true, 2.0f, c.b_window);
        EXPECT_TRUE(p.serve_until([&] { return p.http->posts().size() == 1; }));
        second = std::thread([&, job = std::move(second_job)]() mutable {
            process_recording(std::move(job));
            second_done = true;
        });
        bool first_held = true;
        if (c.a_hangs) {
            // A hang guard well past the bound.
            EXPECT_TRUE(p.serve_until([&] { return second_done.load(); }));
            // Read before the gate is opened: if A were already finished at this point, B would
            // not have gone ahead of a hanging call.
            first_held = !first_done;
        } else {
            // B's text is ready a moment after its call; nothing tells when.
            // A pause, longer on a slower machine, in which it would paste.
            EXPECT_TRUE(p.serve_until([&] { return p.http->posts().size() == 2; }));
            const auto pause_until = std::chrono::steady_clock::now() + testing::patient(std::chrono::milliseconds(300));
            (void)p.serve_until([&] { return std::chrono::steady_clock::now() > pause_until; });
        }
        open_gate();
        EXPECT_TRUE(p.serve_until([&] { return first_done && second_done; }));
        first.join();
        second.join();
        // Drops the references to the gate's variables before they go out of scope.
        p.http->before_post({});
        p.shell.run_posted();
        const std::string log = ::testing::internal::GetCapturedStdout();

        EXPECT_TRUE(first_held) << "B waited for A's hung call to return";
        EXPECT_EQ(p.clipboard->fetched(), c.texts) << log;
        auto entries = p.history();
        // Ids grow with each insert, so sorting by them gives the order of saving, whatever order
        // the list comes in.
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
        std::vector<std::string> saved;
        for (const auto& entry : entries) saved.push_back(entry.text);
        EXPECT_EQ(saved, c.texts);
        // The notice must appear exactly when B overtakes A in the queue of the same window. In
        // the third case B also finishes first, but its window has a queue of its own, so nothing
        // was overtaken and the log must stay silent.
        EXPECT_EQ(log.find("este segue na frente") != std::string::npos, c.b_passes) << log;
    }
}

// A dictation that ends without text lets the next one for its window go at
// once: the next text, ready and waiting for it, never has to pass it.
TEST(ProcessRecording, ADictationThatEndsWithoutTextLetsTheNextOfItsWindowGoAtOnce) {
    const struct {
        const char* name;
        std::vector<float> samples;
        bool had_speech;
    } cases[] = {
        {"no speech by the live detector", spoken(), false},
        {"nothing left after trimming", std::vector<float>(32000, 0.0f), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.install_model("base-q5_1", " olá");
        // Made first, so it holds the earlier turn for window 0xA, but processed only after the
        // pause. Until then it blocks the dictation that follows.
        auto without_text = p.job(c.samples, c.had_speech, 2.0f, 0xA);
        ::testing::internal::CaptureStdout();
        std::atomic<bool> done{false};
        std::thread next([&, job = p.job(spoken(), true, 3.0f, 0xA)]() mutable {
            process_recording(std::move(job));
            done = true;
        });
        // Recognised, then waiting for the dictation before it; nothing tells
        // when it waits: a pause, longer on a slower machine.
        EXPECT_TRUE(p.serve_until([&] { return p.app->state().get<SttEngine>()->lock()->loaded(); }));
        const auto pause_until = std::chrono::steady_clock::now() + testing::patient(std::chrono::milliseconds(300));
        (void)p.serve_until([&] { return std::chrono::steady_clock::now() > pause_until; });
        // Taken before the earlier job is let run. If the next one were already done, it would
        // have pasted without waiting and the case would prove nothing.
        const bool waited = !done;
        // On its own thread because this one has to keep serving the main loop for the paste that
        // follows.
        std::thread earlier([job = std::move(without_text)]() mutable { process_recording(std::move(job)); });
        EXPECT_TRUE(p.serve_until([&] { return done.load(); }));
        earlier.join();
        next.join();
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(waited) << log;
        // The notice about going ahead appears when the wait runs out. Its absence shows that the
        // ended dictation gave up its turn.
        EXPECT_EQ(log.find("este segue na frente"), std::string::npos) << log;
        EXPECT_EQ(p.clipboard->fetched(), (std::vector<std::string>{"olá"}));
        EXPECT_EQ(p.history().size(), 1u);
    }
}

// Fills the dictionary of the fixture's database in one transaction through
// SQLite itself, as a user with the sqlite3 tool could.
void fill_dictionary(Pipeline& p, const std::vector<std::string>& words) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((p.data_dir() / "murenta.db").c_str(), &raw), SQLITE_OK);
    // Closes the connection also when an ASSERT below returns early.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
    // One transaction for the whole list: without it SQLite would commit each of the 10,000
    // inserts separately, which is far slower.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO dictionary (word, created_at) VALUES (?, '2026-12-16 12:00:00')", -1, &insert, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    for (const std::string& word : words) {
        // SQLITE_STATIC makes SQLite read the caller's bytes without copying them, which matters
        // for a word of 10 MB. It is allowed because the word outlives the step. The length is
        // given, so no terminator is looked for.
        sqlite3_bind_text(insert, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(raw);
        // A statement that has been stepped must be reset before a new value can be bound to it.
        sqlite3_reset(insert);
    }
    // Must come before the connection closes: sqlite3_close refuses to close while a statement is
    // still open.
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// A dictionary of any size neither crashes nor changes a dictation, and the
// words the model can use still reach it. The model answers "com dicionário"
// when the prompt begins with the word "Murenta".
TEST(ProcessRecording, ADictionaryOfAnySizeKeepsTheDictationWorking) {
    const std::string huge(10'000'000, 'z');  // after "Murenta" in byte order
    std::vector<std::string> many;
    // The numbers run from 100000 to 109999, so the words have the same length and their byte
    // order is also their numeric order.
    for (int i = 0; i < 10'000; ++i) many.push_back("palavra" + std::to_string(100'000 + i));
    const struct {
        const char* name;
        std::vector<std::string> words;
        const char* text;
    } cases[] = {
        {"none", {}, "olá mundo"},
        {"one word", {"Murenta"}, "com dicionário"},
        {"a 10 MB word", {"Murenta", huge}, "com dicionário"},
        // "Murenta" comes first of all and lies outside what the model keeps.
        {"10,000 words", many, "olá mundo"},
        {"10,000 words and a 10 MB word", [&] {
             // Works on a copy, so the list used by the case before stays without the huge word.
             auto words = many;
             words.push_back(huge);
             return words;
         }(), "olá mundo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        // Written by hand because install_model has no way to set a prompt word. The answer shows
        // from outside whether the word came first in the prompt: "com dicionário" if it did, "olá
        // mundo" if not.
        tools::ScriptedModel model;
        model.dims = tools::test_dims();
        model.default_text = tools::split_script(" olá| mundo");
        model.prompt_word = "Murenta";
        model.prompt_text = tools::split_script(" com| dicionário");
        auto path = model_path(p.data_dir(), "base-q5_1");
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(tools::write_scripted_model(model, tools::FileCut::none, *path), "");
        // An ASSERT inside the helper ends only the helper. This wrapper ends the test too, so no
        // case runs on a half-filled dictionary.
        ASSERT_NO_FATAL_FAILURE(fill_dictionary(p, c.words));

        const std::string log = p.run(p.job(spoken(), true, 3.0f));
        // The log is cut for the failure message, as the dictionary may hold megabytes.
        EXPECT_EQ(p.clipboard->text(), c.text) << log.substr(0, 2000);
        const auto history = p.history();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].text, c.text);
        // The stored words stay as they were.
        auto stored = p.db().lock()->list_dictionary();
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->size(), c.words.size());
        if (!c.words.empty()) {
            // Compares lengths, so a mismatch prints two numbers and not 10 million characters. In
            // the cases with the huge word it shows that the word was not shortened in storage.
            EXPECT_EQ(stored->back().size(), c.words.back().size());
        }
    }
}

// A key saved by another user or machine cannot be opened here: the dictation
// says so (not that the key is empty), tries the next key, and the key's
// stored form survives the save that marks it.
TEST(ProcessRecording, AKeyThatCannotBeOpenedIsReportedSoAndKeptAsStored) {
    // The count of posts tells the two apart: a key that cannot be opened is never sent, so alone
    // it causes no call at all, and with a backup there is exactly one, made with the backup key.
    const struct {
        const char* name;
        bool backup;
        std::size_t posts;
        const char* text;
    } cases[] = {
        {"alone", false, 0, "olá mundo"},
        {"with a backup key", true, 1, "da nuvem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.install_model("base-q5_1", " olá| mundo");
        Settings stored;
        stored.cloud_stt.enabled = true;
        stored.cloud_stt.keys.push_back(cloud_key("k1", "Principal", "sk-de-outro"));
        if (c.backup) stored.cloud_stt.keys.push_back(cloud_key("k2", "Reserva", "sk-nosso"));
        stored.cloud_stt.active_key_id = "k1";
        if (c.backup) stored.cloud_stt.backup_key_id = "k2";
        // Written by another user's protector, read back by ours.
        murenta::testing::FakeKeyProtector other("outro");
        ASSERT_TRUE(save_settings(p.data_dir(), stored, other));
        // Taken before the dictation runs, for comparison with the file afterwards.
        const auto sealed = nlohmann::json::parse(std::ifstream(p.data_dir() / "settings.json"))["cloudStt"]["keys"][0]["apiKey"];
        murenta::testing::FakeKeyProtector mine;
        Settings loaded = load_settings(p.data_dir(), mine);
        // The other protector sealed this key as well, so it could not be opened either. Giving it
        // a readable value leaves only the first key closed.
        if (c.backup) loaded.cloud_stt.keys[1].api_key = "sk-nosso";  // as if ours had saved it
        // A key that cannot be opened is loaded with an empty text. The pipeline must still tell
        // it from a key that was never filled in, which is what the messages below check.
        ASSERT_EQ(loaded.cloud_stt.keys[0].api_key, "");
        *p.settings().lock() = loaded;
        FakeHttpClient::Outcome answer;
        answer.answer.status = 200;
        answer.answer.body = R"({"text":"da nuvem"})";
        p.http->script({answer});

        const std::string log = p.run(p.job(spoken(), true, 3.0f));
        EXPECT_EQ(p.http->posts().size(), c.posts);
        EXPECT_NE(log.find("[murenta] falha na chave Principal: a chave de API não pôde ser aberta\n"), std::string::npos)
            << log;
        // "vazia" would be the message for an empty key, the wrong reason here.
        EXPECT_EQ(log.find("vazia"), std::string::npos) << log;
        EXPECT_EQ(p.clipboard->text(), c.text);
        const auto saved = nlohmann::json::parse(std::ifstream(p.data_dir() / "settings.json"));
        // In memory the key is empty, so saving that value would destroy what its owner can still
        // open. The sealed text must come through unchanged.
        EXPECT_EQ(saved["cloudStt"]["keys"][0]["apiKey"], sealed);
        // Checked only without a backup, where the cloud as a whole fails and the active key is
        // marked. With a backup the second key answers.
        if (!c.backup) {
            EXPECT_EQ(saved["cloudStt"]["keys"][0]["healthy"], false);
            EXPECT_EQ(saved["cloudStt"]["keys"][0]["lastError"], "chave 'Principal': a chave de API não pôde ser aberta");
        }
    }
}

// After the tray's quit the main loop runs nothing more: the paste, which
// needs it for the clipboard, is given up at once instead of waiting for it.
TEST(ProcessRecording, AfterTheQuitThePasteIsGivenUpInsteadOfWaitingForTheMainLoop) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    p.clipboard->preset("antes");
    // The quit comes before the dictation. run() goes on calling the main loop, but that no longer
    // runs anything, so a paste that waited for it would never return and the test would hang.
    p.app->exit(0);
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_NE(log.find("[murenta] falha ao inserir texto: o programa está encerrando\n"), std::string::npos) << log;
    // Neither the clipboard nor the focus may change once the program is closing: the paste is
    // given up before its first step.
    EXPECT_EQ(p.clipboard->text(), "antes");
    EXPECT_TRUE(p.windows->calls().empty());
}

}  // namespace
}  // namespace murenta
