// The program end to end, as a user's desktop runs it: started from the
// build with an empty home, driven through the global shortcut, the
// microphone, the tray and its pages, and judged by what the user would see:
// the pasted text, the history, the files, the log lines and the screen.

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

// Stages build on one another: the first-start state is checked before anything is clicked, the
// window is then closed and brought back through the icon, and the menu is read last. ASSERT
// guards the steps whose failure would leave the later ones nothing to work on.
TEST_F(EndToEnd, FirstStartOnAnEmptyHomeShowsTheWindowAndTheTray) {
    const UserHome home = make_home(desktop(), "first-start");
    // Without this check a data directory left by an earlier run would satisfy the later
    // is_directory check, which is meant to show that the program creates it.
    ASSERT_FALSE(fs::exists(home.data_dir()));
    Program program(desktop(), home);

    // The page's first command marks the end of the start. The settings and tray lines are
    // searched below without a wait of their own, so they must already be in the log when this
    // line appears.
    ASSERT_TRUE(program.wait_for_log("[murenta] get_settings chamado", 60s)) << program.log();
    figure("start to first page (its first command): " +
           std::to_string(static_cast<int>(ms_between(program.started_at(), Clock::now()))) + " ms");
    EXPECT_NE(program.log().find("[murenta] settings carregadas: onboarding_done=false\n"), std::string::npos);
    EXPECT_NE(program.log().find("[murenta] tray criado\n"), std::string::npos);

    EXPECT_TRUE(fs::is_directory(home.data_dir()));
    // A first start creates the database but writes no settings file, so the onboarding_done=false
    // in the log comes from defaults. The table check below looks for three names and lets further
    // tables pass.
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
    const auto tables = table_names(home.data_dir() / "murenta.db");
    for (const char* table : {"dictionary", "substitutions", "transcriptions"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;

    // Both windows run the page; only the main one is on screen.
    EXPECT_EQ(program.page("main").evaluate("window.__MURENTA__.label"), "main");
    EXPECT_EQ(program.page("overlay").evaluate("window.__MURENTA__.label"), "overlay");
    // The main window is waited for first. Once it shows, a single look at the overlay is enough
    // to tell that it did not come up along with it.
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));
    EXPECT_FALSE(viewable(program, "Murenta Overlay"));
    screenshot("first-start");

    std::this_thread::sleep_for(2s);  // idle
    figure("idle memory of the process tree, both windows loaded (PSS): " +
           std::to_string(tree_pss_kib(program.pid()) / 1024) + " MiB");

    // A left click on the icon brings the hidden main window back.
    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    request_close(main_window->id);
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta"); }, 10s));
    click(wait_for_tray_icon(), 1);
    EXPECT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));

    // The desktop can draw the entries' symbols (studio microphone, power).
    EXPECT_FALSE(desktop().capture("fc-list ':charset=1f399' family").empty());
    EXPECT_FALSE(desktop().capture("fc-list ':charset=23fb' family").empty());
    // The menu as the panel shows it; Escape closes it again.
    choose_in_tray_menu(0, "tray-menu");
    desktop().run("xdotool key Escape");
    EXPECT_TRUE(program.process().running());

    // The three entries, as the panel reads them from the program's menu.
    const std::string items = desktop().capture(
        "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
        "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
    // gdbus prints strings in single quotes, so the text between the first two quotes is the first
    // registered item, a bus name followed by an object path. From [':1.42/StatusNotifierItem']
    // come the service ":1.42" and the path "/StatusNotifierItem", split at the first slash.
    // Further items are ignored, so this program's icon has to be the first one registered.
    const auto quote = items.find('\'');
    ASSERT_NE(quote, std::string::npos) << items;
    const std::string item = items.substr(quote + 1, items.find('\'', quote + 1) - quote - 1);
    const std::string service = item.substr(0, item.find('/'));
    // The sed expression keeps what stands between the quotes of the reply, which leaves the bare
    // object path of the menu. The next call cuts it at the newline, because a line break inside
    // the command would split it in two.
    const std::string menu_path = desktop().capture(
        "gdbus call --session --dest " + service + " --object-path " + item.substr(item.find('/')) +
        " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed \"s/.*'\\(.*\\)'.*/\\1/\"");
    // The call starts at the root entry 0, goes down without a depth limit (-1) and asks for all
    // properties with an empty name list. Standard error is merged in, so a failed call shows its
    // reason in the messages of the expectations below.
    const std::string layout = desktop().capture("gdbus call --session --dest " + service + " --object-path " +
                                                 menu_path.substr(0, menu_path.find('\n')) +
                                                 " --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>&1");
    std::size_t labels = 0;
    // The search resumes one character after each hit, so each 'label' key counts once. Entries
    // that carry no label, such as a plain separator, do not add to the three.
    for (std::size_t at = layout.find("'label'"); at != std::string::npos; at = layout.find("'label'", at + 1)) ++labels;
    EXPECT_EQ(labels, 3u) << items << " / " << menu_path << " / " << layout;
    EXPECT_NE(layout.find("Abrir Murenta"), std::string::npos) << layout;
    EXPECT_NE(layout.find("Iniciar gravação"), std::string::npos) << layout;
    EXPECT_NE(layout.find("Sair"), std::string::npos) << layout;
}

TEST_F(EndToEnd, ClosingTheMainWindowKeepsTheProgramInTheTrayUntilQuit) {
    const UserHome home = make_home(desktop(), "close-to-tray");
    Program program(desktop(), home);
    auto& main_page = program.page("main");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 20s));
    // The mark lives in the page's window object, so a reload or a newly created page would lose
    // it. Finding it again after the window returns shows that the page stayed loaded while
    // hidden. The comma expression makes the evaluation return a plain true.
    main_page.evaluate("(window.__e2eMark = 'a mesma página', true)");

    const auto main_window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(main_window);
    request_close(main_window->id);
    ASSERT_TRUE(wait_until([&] { return !viewable(program, "Murenta"); }, 10s));
    // A program that quits on close may take a moment to end. The pause gives such an exit time to
    // happen, so that the running check does not pass merely by being early.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.process().running());
    EXPECT_TRUE(tray_icon()) << "the tray icon went with the window";
    screenshot("closed-to-tray");

    choose_in_tray_menu(1);  // "Abrir Murenta"
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 10s));
    // The id was taken before the close, so this asks for the very same window to come back with
    // the focus, where the title check above would also accept a new window named alike.
    EXPECT_TRUE(wait_until([&] { return active_window() == main_window->id; }, 5s));
    EXPECT_EQ(main_page.evaluate("window.__e2eMark"), "a mesma página");
    screenshot("shown-again");

    choose_in_tray_menu(3);  // "⏻ Sair"
    const auto code = program.process().wait_for_exit(15s);
    ASSERT_TRUE(code) << "the program did not end from the tray";
    EXPECT_EQ(*code, 0);
}

TEST_F(EndToEnd, TheRunScriptStartsTheProgramWithItsDefaults) {
    const UserHome home = make_home(desktop(), "run-script");
    const fs::path source = built_files().source_dir;
    // The third argument replaces the plain start of the build by the script, so the checks below
    // cover whatever the script passes on. The models directory must still be absent after the
    // start, which shows that starting alone puts no model into this home.
    Program program(desktop(), home, {(source / "scripts/run").string()});
    ASSERT_TRUE(program.wait_for_log("[murenta] tray criado", 600s)) << program.log() << program.process().standard_error();
    EXPECT_NE(program.log().find("[murenta] settings carregadas: onboarding_done=false\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.data_dir() / "models"));
    auto& main_page = program.page("main");
    ASSERT_TRUE(wait_until([&] { return viewable(program, "Murenta"); }, 20s));
    const auto window = window_titled(program.pid(), "Murenta");
    ASSERT_TRUE(window);
    // The first page drawn: more than a blank window shows.
    Picture picture;
    (void)wait_until([&] {
        // Each round overwrites the picture, so after a timeout the last grab is still there to be
        // saved and judged. That is why the result of the wait is dropped: the two expectations
        // below repeat its conditions and report which one failed.
        picture = grab_screen(window->x, window->y, window->width, window->height);
        // The two limits cover different cases: more than 8 colours rules out a flat fill, and
        // more than 500 pixels unlike the background rules out a few stray dots on an otherwise
        // empty page.
        return colour_count(picture) > 8 && pixels_unlike_background(picture) > 500;
    }, 20s);
    save_png(picture, output_dir() / "run-script.png");
    EXPECT_GT(colour_count(picture), 8u) << "the window is blank";
    EXPECT_GT(pixels_unlike_background(picture), 500u) << "the window is blank";

    // The drawing checks come before this possible skip, so a blank window is reported as a
    // failure even where the wizard's text is missing.
    const std::string text = main_page.evaluate("document.body.innerText").get<std::string>();
    if (text.find("Bem-vindo ao Murenta") == std::string::npos)
        GTEST_SKIP() << "waits for the onboarding wizard of the interface pages; the page shows: " << text;
    EXPECT_NE(text.find("Começar"), std::string::npos) << text;
}

TEST_F(EndToEnd, PushToTalkPastesTheKnownTextWithTheSubstitutionIntoTheFocusedWindow) {
    const UserHome home = make_home(desktop(), "push-to-talk");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    // The probe really carries out the command: the word it sends is the single entry that
    // get_dictionary must return below. Adding it again here could change that list.
    if (!has_command(page, "add_dictionary_word", {{"word", "Murenta"}}))
        GTEST_SKIP() << "waits for the dictionary and substitution commands";
    value_of(page, "add_substitution", {{"from", "teste"}, {"to", "ditado"}});
    ASSERT_EQ(value_of(page, "get_dictionary"), json::array({"Murenta"}));
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    // The text goes to whichever window has the focus, so the target must hold it before the
    // shortcut is pressed.
    ASSERT_TRUE(target.focused());

    // The press is stamped on two clocks. The wall time is compared with the stamps the page puts
    // on its events, while Clock measures the intervals taken inside the test.
    const long long pressed_wall = wall_ms();
    const auto pressed = Clock::now();
    keys("keydown ctrl+alt+space");
    // Playback must wait for the listening state, or the first words would sound before the
    // recording runs and be missing from the text.
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    EXPECT_TRUE(wait_until([&] { return viewable(program, "Murenta Overlay"); }, 3s));
    screenshot("listening");
    play(wav);
    // The key stays down a little past the end of the speech, so the last word is not cut off and
    // the recording comes out longer than the speech, as is checked further down.
    std::this_thread::sleep_for(300ms);
    const auto released = Clock::now();
    keys("keyup ctrl+alt+space");

    const auto paste = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(paste) << program.log();
    EXPECT_EQ(paste->text, kSubstitutedText);
    ASSERT_TRUE(wait_for_event(page, "transcription-result", 10s));
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    screenshot("pasted");
    EXPECT_FALSE(viewable(program, "Murenta Overlay"));

    // The snapshot is taken after the result and the hidden overlay have been seen, so it holds
    // the whole run from listening to idle, which the state list and the lookups below depend on.
    const auto events = page_events(page);
    std::vector<std::string> road;
    for (const auto& name : names_of(events))
        if (name == "recording-stopped" || name == "history-updated" || name == "transcription-result")
            road.push_back(name);
    // The history is announced before the result, so a page that reacts to the result can already
    // find the new entry. Other events are filtered out above because they are no part of this
    // order.
    EXPECT_EQ(road, (std::vector<std::string>{"recording-stopped", "history-updated", "transcription-result"}));
    EXPECT_EQ(overlay_states(events), (std::vector<std::string>{"listening", "transcribing", "done", "idle"}));
    const auto find = [&](const std::string& name, const std::string& state = {}) {
        return *std::find_if(events.begin(), events.end(), [&](const PageEvent& e) {
            return e.name == name && (state.empty() || e.payload["state"] == state);
        });
    };
    // Stamped when the page receives them, so a busy page shifts either by a little.
    const auto hidden_after = find("overlay-state", "idle").at - find("overlay-state", "done").at;
    // With done stamped at 5000 and idle at 6500 the difference is 1500 and passes; idle at 5900
    // gives 900 and fails. The upper limit takes its slack from testing::patient.
    EXPECT_GE(hidden_after, 1000) << "the overlay hid too early";
    EXPECT_LT(hidden_after, 1500 + testing::patient(1000ms).count()) << "the overlay hid too late";
    const auto result = find("transcription-result").payload;
    EXPECT_EQ(result["text"], kSubstitutedText);
    EXPECT_EQ(result["inserted"], true);

    // One history entry, as long as the whole recording.
    const double recorded = find("recording-stopped").payload["durationSecs"].get<double>();
    const double held = std::chrono::duration<double>(released - pressed).count();
    // The recording must lie between the speech and the time the key was held, plus half a second
    // for the stop to take effect. A speech of 3.0 s held for 4.1 s allows more than 3.0 and less
    // than 4.6 s.
    EXPECT_GT(recorded, spoken);
    EXPECT_LT(recorded, held + 0.5);
    const auto rows = history_rows(home.data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, kSubstitutedText);
    EXPECT_NEAR(rows[0].duration_secs, recorded, 1e-3);
    EXPECT_EQ(rows[0].model, "base-q5_1");

    const double total_ms = ms_between(released, paste->at);
    const double recognition_ms = recognition_seconds(program.log(), 1).value_or(0) * 1000;
    figure("key release to text in the target: " + with_recognition(total_ms, recognition_ms) +
           ", with the model's first load and the fixed 120 ms wait)");
    // When no audio-level event has arrived, the empty object leaves "at" undefined and the last
    // step turns that into null. The number check then leaves the figure out without failing the
    // test.
    const auto first_level = page.evaluate("(window.__e2eEvents.find((e) => e.name === 'audio-level') || {}).at || null");
    if (first_level.is_number())
        figure("key press to the first captured audio (first audio-level in the page): " +
               std::to_string(first_level.get<long long>() - pressed_wall) + " ms (to the overlay's listening: " +
               std::to_string(find("overlay-state", "listening").at - pressed_wall) + " ms)");

    // A second dictation, with the model loaded, for the steady figure.
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    // The event list was emptied just before, since the listening event of the first dictation
    // would otherwise end the next wait at once and the speech would start too early.
    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
    play(wav);
    const auto released_again = Clock::now();
    const long long released_again_wall = wall_ms();
    keys("keyup ctrl+alt+space");
    // Pastes are counted over the life of the target, so the second dictation waits for number 2.
    // The recognition looked up in the log below is likewise the second since the program started.
    const auto second = target.wait_for_paste(2, 60s);
    ASSERT_TRUE(second) << program.log();
    EXPECT_EQ(second->text, kSubstitutedText);
    const double again_ms = ms_between(released_again, second->at);
    const double again_recognition_ms = recognition_seconds(program.log(), 2).value_or(0) * 1000;
    figure("key release to text in the target, model loaded: " + with_recognition(again_ms, again_recognition_ms) +
           "; goal: 120 ms + under 10 ms)");
    if (const auto stop = wait_for_event(page, "recording-stopped", 1s))
        figure("  of which key release to recording-stopped in the page: " +
               std::to_string(stop->at - released_again_wall) + " ms");
}

TEST_F(EndToEnd, SilenceOnlyPastesNothingAndKeepsNoHistory) {
    const UserHome home = make_home(desktop(), "silence");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    page.evaluate(kRecordEvents);
    PasteTarget target(desktop());

    keys("keydown ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    // Nothing is played while the key is held, so the program gets a recording of about 1.5
    // seconds without speech.
    std::this_thread::sleep_for(1500ms);
    keys("keyup ctrl+alt+space");

    const auto skipped = wait_for_event(page, "transcription-skipped", 15s);
    ASSERT_TRUE(skipped) << program.log();
    EXPECT_EQ(skipped->payload["reason"], "nenhuma fala detectada na gravação");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    // An absence can be checked only after giving the unwanted thing time to happen: a late paste
    // or history entry would show up within this pause.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(target.pastes().empty());
    EXPECT_TRUE(history_rows(home.data_dir() / "murenta.db").empty());
    const auto events = page_events(page);
    // The "nospeech" state stands where a successful dictation has "done", so the user is told why
    // no text came before the overlay hides.
    EXPECT_EQ(overlay_states(events), (std::vector<std::string>{"listening", "transcribing", "nospeech", "idle"}));
    for (const auto& e : events) EXPECT_NE(e.name, "transcription-result");
    EXPECT_NE(program.log().find("[murenta] VAD: "), std::string::npos) << program.log();
}

TEST_F(EndToEnd, ToggleModeStartsAndStopsWithTwoPressesAndStopsByItselfAfterSilence) {
    const UserHome home = make_home(desktop(), "toggle");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    if (!has_command(page, "set_record_mode", {{"mode", "toggle"}}))
        GTEST_SKIP() << "waits for the settings commands (set_record_mode)";
    // The probe above has already switched the mode. The file is read without waiting, so the
    // setting must be on disk by the time the command replies.
    EXPECT_EQ(json::parse(read_file(home.data_dir() / "settings.json"))["recordMode"], "toggle");
    value_of(page, "add_dictionary_word", {{"word", "Murenta"}});
    value_of(page, "add_substitution", {{"from", "teste"}, {"to", "ditado"}});
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    // First press starts, second press stops.
    keys("key ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
        << program.log();
    play(wav);
    // The second press comes 300 ms after the speech, well before the two seconds of silence that
    // would end the recording on their own, so this stop is the key's doing.
    std::this_thread::sleep_for(300ms);
    keys("key ctrl+alt+space");
    const auto first = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(first) << program.log();
    EXPECT_EQ(first->text, kSubstitutedText);
    // The first dictation has to be over before the event list is emptied, or its late events
    // would land among those of the second.
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; }));
    EXPECT_EQ(history_rows(home.data_dir() / "murenta.db").size(), 1u);

    // One press, then speech and silence: the program stops by itself.
    page.evaluate("(window.__e2eEvents.length = 0, true)");
    keys("key ctrl+alt+space");
    ASSERT_TRUE(wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }));
    // The speech ends no sooner than its length after paplay starts, however late paplay returns.
    const long long spoken_end = wall_ms() + std::lround(spoken * 1000);
    play(wav);
    const auto stopped = wait_for_event(page, "recording-stopped", 10s);
    ASSERT_TRUE(stopped) << "no automatic stop after silence: " << program.log();
    // A speech of 3.2 s started at 10000 ends at 13200 at the earliest. A stop at 15200 is 2000 ms
    // later and passes, one at 14600 is 1400 ms later and fails; the half second below the nominal
    // two leaves room for timing differences.
    EXPECT_GE(stopped->at - spoken_end, 1500) << "stopped before two seconds of silence";
    const auto second = target.wait_for_paste(2, 60s);
    ASSERT_TRUE(second) << program.log();
    EXPECT_EQ(second->text, kSubstitutedText);
    EXPECT_EQ(count_of(program.log(), "[murenta] toggle: iniciando gravação"), 2u);
    // Both recordings log a start, but just the one ended by a press logs this line. A second one
    // would mean that the silence stop went through the key's path.
    EXPECT_EQ(count_of(program.log(), "[murenta] toggle: finalizando gravação"), 1u);
    // Stored once the target has read the text, so a moment after it shows there.
    EXPECT_TRUE(wait_until([&] { return history_rows(home.data_dir() / "murenta.db").size() == 2u; }, 5s))
        << history_rows(home.data_dir() / "murenta.db").size();
}

TEST_F(EndToEnd, CloudKeysFallBackToTheBackupThenToTheLocalModel) {
    // An OpenAI-compatible service on loopback: the active key always fails,
    // the backup key answers until the suite makes it fail too.
    const std::string active_key = "sk-e2e-ativa-0123456789abcdef";
    const std::string backup_key = "sk-e2e-reserva-fedcba9876543210";
    // The handler runs on the server's threads while the test reads the counters and flips the
    // flag, hence the atomics. They are declared before the service because the handler refers to
    // them and they must be destroyed after it.
    std::atomic<bool> backup_fails{false};
    std::atomic<int> active_calls{0}, backup_calls{0};
    testing::HttplibServer service;
    service.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request& request, httplib::Response& reply) {
        const auto authorization = request.get_header_value("Authorization");
        if (authorization == "Bearer " + active_key) {
            ++active_calls;
            reply.status = 500;
            reply.set_content(R"({"error":{"message":"falha simulada"}})", "application/json");
        } else if (authorization == "Bearer " + backup_key && !backup_fails) {
            ++backup_calls;
            reply.set_content(R"({"text":"Resposta da nuvem."})", "application/json");
        } else {
            // Refused backup calls are counted too, so the counters show attempts, not successes.
            // A request with an unknown key gets the same 503 but changes neither counter.
            if (authorization == "Bearer " + backup_key) ++backup_calls;
            reply.status = 503;
            reply.set_content(R"({"error":{"message":"indisponível"}})", "application/json");
        }
    });
    service.start();

    const UserHome home = make_home(desktop(), "cloud");
    install_model(home);
    Program program(desktop(), home);
    auto& page = program.page("main");
    if (!shortcut_registered(program)) GTEST_SKIP() << "waits for the global shortcut (dictation): " << program.log();
    const json active_args{{"label", "principal"}, {"provider", "openai"}, {"apiKey", active_key},
                           {"baseUrl", service.base("http") + "/v1"}, {"model", "whisper-1"}};
    // The plain invoke keeps the error text, which separates a command that does not exist, a
    // reason to skip, from one that exists and fails, which the assertion below reports.
    const auto added = page.invoke("add_cloud_key", active_args);
    if (!added["ok"].get<bool>() && added["error"].get<std::string>().find("not found") != std::string::npos)
        GTEST_SKIP() << "waits for the cloud key commands";
    ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
    auto backup_args = active_args;
    backup_args["label"] = "reserva";
    backup_args["apiKey"] = backup_key;
    const auto backup = value_of(page, "add_cloud_key", backup_args);
    const std::string active_id = added["value"]["id"].get<std::string>();
    value_of(page, "set_active_cloud_key", {{"id", active_id}});
    value_of(page, "set_backup_cloud_key", {{"id", backup["id"]}});
    value_of(page, "set_cloud_stt_enabled", {{"enabled", true}});
    const auto cloud = value_of(page, "get_cloud_stt");
    page.evaluate(kRecordEvents);
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    // The number is the running count of pastes in the target, not one per call. The final wait's
    // result is dropped: it is there so that the next dictation starts after the overlay has gone,
    // and a missing paste is reported through the returned value.
    const auto dictate = [&](std::size_t number) -> std::optional<PasteTarget::Paste> {
        page.evaluate("(window.__e2eEvents.length = 0, true)");
        keys("keydown ctrl+alt+space");
        if (!wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["state"] == "listening"; }))
            return std::nullopt;
        play(wav);
        keys("keyup ctrl+alt+space");
        const auto paste = target.wait_for_paste(number, 60s);
        wait_for_event(page, "overlay-state", 5s, [](const json& p) { return p["visible"] == false; });
        return paste;
    };

    const auto from_backup = dictate(1);
    ASSERT_TRUE(from_backup) << program.log();
    EXPECT_EQ(from_backup->text, "Resposta da nuvem.");
    EXPECT_EQ(active_calls.load(), 1);
    EXPECT_EQ(backup_calls.load(), 1);

    // The flag is changed between two dictations, when no call is under way. The second one must
    // try both keys again, giving two calls each, before the local model answers; a failed first
    // call does not take the active key out of use.
    backup_fails = true;
    const auto from_local = dictate(2);
    ASSERT_TRUE(from_local) << program.log();
    EXPECT_EQ(from_local->text, kPlainText);
    EXPECT_EQ(active_calls.load(), 2);
    EXPECT_EQ(backup_calls.load(), 2);
    EXPECT_NE(program.log().find("[murenta] nuvem falhou, caindo para local: "), std::string::npos);

    const std::string settings_text = read_file(home.data_dir() / "settings.json");
    const auto settings = json::parse(settings_text);
    for (const auto& key : settings["cloudStt"]["keys"]) {
        if (key["id"] == active_id) {
            EXPECT_EQ(key["healthy"], false);
            EXPECT_FALSE(key["lastError"].get<std::string>().empty());
        } else {
            // The one other key is the backup. It is still expected to be marked healthy although
            // its last call was answered with 503, so just the active key carries an error.
            EXPECT_EQ(key["healthy"], true);
        }
    }
    const auto rows = history_rows(home.data_dir() / "murenta.db");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].model, "base-q5_1");  // the local model's id, also for the cloud's text

    // The keys are nowhere in clear: not in the file, the output or the replies.
    const std::string replies = added.dump() + backup.dump() + cloud.dump() + value_of(page, "get_cloud_stt").dump() +
                                value_of(page, "get_settings").dump();
    // The replies searched here include the settings and cloud state fetched again after the
    // failures, so a key copied into a stored error message would be found as well.
    for (const auto& key : {active_key, backup_key}) {
        EXPECT_EQ(settings_text.find(key), std::string::npos) << "settings.json";
        EXPECT_EQ(program.log().find(key), std::string::npos) << "standard output";
        EXPECT_EQ(program.process().standard_error().find(key), std::string::npos) << "standard error";
        EXPECT_EQ(replies.find(key), std::string::npos) << "command replies";
        EXPECT_EQ(page.evaluate("JSON.stringify(window.__e2eEvents)").get<std::string>().find(key), std::string::npos);
        // The walk covers the whole home, so the database and anything else written there is
        // searched byte for byte. Directories are passed over because they have no content to
        // read.
        for (const auto& entry : fs::recursive_directory_iterator(home.home)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace murenta::e2e
