// The dictation pipeline, one row per outcome: fakes of the desktop, the
// cloud service and the timers, a real history database, and the real
// whisper.cpp engine with scripted model files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "injector/injection_target.h"
#include "platform/fake/fake_audio_device.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_key_protector.h"
#include "platform/fake/fake_shell.h"
#include "scripted_model.h"
#include "settings/settings.h"
#include "shortcuts/dictation.h"
#include "stt/engine.h"
#include "stt/models.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "vad/vad.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using testing::ManualScheduler;

constexpr WindowHandle kTarget = 0x4242;

std::vector<float> tone(float seconds, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    return samples;
}

// Half a second of silence, two seconds of "speech", half a second of silence.
std::vector<float> spoken() {
    std::vector<float> samples(8000, 0.0f);
    const auto voice = tone(2.0f, 0.2f);
    samples.insert(samples.end(), voice.begin(), voice.end());
    samples.insert(samples.end(), 8000, 0.0f);
    return samples;
}

CloudKey cloud_key(std::string id, std::string label, std::string api_key) {
    CloudKey key;
    key.id = std::move(id);
    key.label = std::move(label);
    key.api_key = std::move(api_key);
    return key;
}

struct Pipeline {
    murenta::testing::TempDir home;
    FakeShell shell;
    FakeShellWindow& main_window = shell.add_window("main", true);
    FakeShellWindow& overlay = shell.add_window("overlay");
    FakeClipboard* clipboard = nullptr;
    FakeWindowSystem* windows = nullptr;
    ManualScheduler* scheduler = nullptr;
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    std::unique_ptr<App> app;

    Pipeline() {
        main_window.handle = 0x100;
        overlay.handle = 0x200;
        PlatformServices services;
        services.audio_devices = std::make_shared<FakeAudioDevices>();
        services.key_protector = std::make_unique<murenta::testing::FakeKeyProtector>();
        auto clip = std::make_unique<FakeClipboard>();
        clipboard = clip.get();
        services.clipboard = std::move(clip);
        auto win = std::make_unique<FakeWindowSystem>();
        windows = win.get();
        services.window_system = std::move(win);
        auto timers = std::make_unique<ManualScheduler>();
        scheduler = timers.get();
        services.scheduler = std::move(timers);
        services.http_client = http;
        app = std::make_unique<App>(shell, std::move(services), [dir = data_dir()]() -> Result<fs::path> { return dir; });
        auto& state = app->state();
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

    void install_model(std::string_view id, const std::string& script, tools::FileCut cut = tools::FileCut::none) {
        tools::ScriptedModel model;
        model.dims = tools::test_dims();
        model.default_text = tools::split_script(script);
        auto path = model_path(data_dir(), id);
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(tools::write_scripted_model(model, cut, *path), "");
    }

    DictationJob job(std::vector<float> samples, bool had_speech, float duration) {
        return DictationJob{*app, std::move(samples), vad_threshold_from_sensitivity(0.85f), duration, had_speech};
    }

    // Runs the pipeline on a thread of its own while this thread serves the
    // main loop; returns what it logged.
    std::string run(DictationJob job) {
        ::testing::internal::CaptureStdout();
        std::atomic<bool> done{false};
        std::thread worker([&] {
            process_recording(std::move(job));
            done = true;
        });
        while (!done) {
            shell.run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        shell.run_posted();
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell.events()) out.push_back(name + " " + payload);
        return out;
    }

    std::vector<HistoryEntry> history() {
        auto entries = db().lock()->list_history(std::nullopt, false);
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<HistoryEntry>{};
    }
};

TEST(ProcessRecording, NoSpeechByTheLiveDetectorIsSkipped) {
    Pipeline p;
    p.install_model("base-q5_1", " não| deve");
    const std::string log = p.run(p.job(spoken(), false, 3.0f));
    EXPECT_EQ(log, "[murenta] VAD: nenhuma fala detectada, gravação descartada\n");
    EXPECT_EQ(p.event_lines(), (std::vector<std::string>{
                                   R"(transcription-skipped {"reason":"nenhuma fala detectada na gravação"})",
                                   R"(overlay-state {"visible":true,"state":"nospeech"})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
    EXPECT_TRUE(p.history().empty());
    EXPECT_FALSE(p.app->state().get<SttEngine>()->lock()->loaded());
}

TEST(ProcessRecording, NothingLeftAfterTrimmingIsSkipped) {
    Pipeline p;
    const std::string log = p.run(p.job(std::vector<float>(32000, 0.0f), true, 2.0f));
    EXPECT_EQ(log, "[murenta] VAD: áudio sem fala após trim, gravação descartada\n");
    EXPECT_EQ(p.event_lines(), (std::vector<std::string>{
                                   R"(transcription-skipped {"reason":"nenhuma fala detectada na gravação"})",
                                   R"(overlay-state {"visible":true,"state":"nospeech"})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
}

TEST(ProcessRecording, WithoutAnInstalledModelItFailsAndNeverCallsTheCloud) {
    Pipeline p;
    {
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
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{900}));
    EXPECT_TRUE(p.http->posts().empty());
    EXPECT_TRUE(p.history().empty());
}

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
        settings->cloud_stt.active_key_id = "k1";
        settings->cloud_stt.backup_key_id = "k2";
    }
    FakeHttpClient::Outcome refused;
    refused.failure = "Couldn't connect to server";
    p.http->script({refused});
    const std::string log = p.run(p.job(spoken(), true, 3.0f));

    EXPECT_EQ(p.http->posts().size(), 2u);
    EXPECT_NE(log.find("[murenta] nuvem falhou, caindo para local: chave 'Reserva': falha na chamada à API: Couldn't connect to server\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sk-"), std::string::npos);
    {
        auto settings = p.settings().lock();
        EXPECT_FALSE(settings->cloud_stt.keys[0].healthy);
        EXPECT_EQ(settings->cloud_stt.keys[0].last_error, "chave 'Reserva': falha na chamada à API: Couldn't connect to server");
        EXPECT_TRUE(settings->cloud_stt.keys[1].healthy);
        EXPECT_EQ(settings->cloud_stt.keys[1].last_error, "");
    }
    std::ifstream file(p.data_dir() / "settings.json");
    ASSERT_TRUE(file);
    const auto saved = nlohmann::json::parse(file);
    EXPECT_EQ(saved["cloudStt"]["keys"][0]["healthy"], false);
    EXPECT_EQ(saved["cloudStt"]["keys"][0]["lastError"], "chave 'Reserva': falha na chamada à API: Couldn't connect to server");
    EXPECT_EQ(saved["cloudStt"]["keys"][1]["healthy"], true);

    const auto history = p.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "olá mundo");
    EXPECT_EQ(history[0].model, "small-q5_1");
    EXPECT_EQ(p.clipboard->text(), "olá mundo");
    const auto lines = p.event_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "history-updated null");
    EXPECT_EQ(lines[1], R"(transcription-result {"text":"olá mundo","durationSecs":3.0,"inserted":true})");
    EXPECT_EQ(lines[2], R"(overlay-state {"visible":true,"state":"done"})");
}

TEST(ProcessRecording, ATranscriptionErrorShowsTheErrorState) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    p.settings().lock()->language = std::string("p\0t", 3);
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_EQ(log, "[murenta] falha na transcrição: o idioma contém um caractere nulo\n");
    EXPECT_EQ(p.event_lines(),
              (std::vector<std::string>{
                  R"(transcription-failed {"reason":"falha na transcrição: o idioma contém um caractere nulo"})",
                  R"(overlay-state {"visible":true,"state":"error"})"}));
    EXPECT_EQ(p.scheduler->delays(), (std::vector<long long>{1400}));
    EXPECT_TRUE(p.history().empty());
}

TEST(ProcessRecording, ASuccessIsSubstitutedPastedStoredAndReported) {
    Pipeline p;
    p.install_model("base-q5_1", " olá| mundo");
    ASSERT_TRUE(p.db().lock()->add_substitution("MUNDO", "World"));
    const std::string log = p.run(p.job(spoken(), true, 3.0f));

    EXPECT_NE(log.find("[murenta] transcrição concluída em "), std::string::npos) << log;
    EXPECT_NE(log.find("s: olá mundo\n[murenta] substituições aplicadas: olá World\n"
                       "[murenta] texto inserido via Ctrl+V (destino 0x4242)\n[murenta] histórico: registro #1 salvo\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.clipboard->text(), "olá World");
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
    EXPECT_EQ(p.overlay.calls, (std::vector<std::string>{"move", "show"}));
    EXPECT_EQ(p.overlay.rect.x, 800);
    EXPECT_EQ(p.overlay.rect.y, 870);
}

TEST(ProcessRecording, APasteIntoOurOwnWindowIsRefusedButTheDictationIsStored) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    p.clipboard->preset("antes");
    p.app->state().get<InjectionTarget>()->lock()->window = 0x100;  // the main window
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_NE(log.find("[murenta] falha ao inserir texto: janela alvo pertence ao próprio Murenta\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.clipboard->text(), "antes");
    EXPECT_TRUE(p.windows->calls().empty());
    EXPECT_EQ(p.history().size(), 1u);
    EXPECT_EQ(p.event_lines()[1], R"(transcription-result {"text":"olá","durationSecs":3.0,"inserted":false})");
}

// After the tray's quit the main loop runs nothing more: the paste, which
// needs it for the clipboard, is given up at once instead of waiting for it.
TEST(ProcessRecording, AfterTheQuitThePasteIsGivenUpInsteadOfWaitingForTheMainLoop) {
    Pipeline p;
    p.install_model("base-q5_1", " olá");
    p.clipboard->preset("antes");
    p.app->exit(0);
    const std::string log = p.run(p.job(spoken(), true, 3.0f));
    EXPECT_NE(log.find("[murenta] falha ao inserir texto: o programa está encerrando\n"), std::string::npos) << log;
    EXPECT_EQ(p.clipboard->text(), "antes");
    EXPECT_TRUE(p.windows->calls().empty());
}

}  // namespace
}  // namespace murenta
