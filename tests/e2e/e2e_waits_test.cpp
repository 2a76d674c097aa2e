// Nothing waits behind unrelated work, on the real program: dictations hung
// in the cloud hold up no other dictation, no page command and no model load;
// the windows go on answering through a long local recognition, while page
// commands that wait for the engine are answered tens of seconds late; and an
// export of a million entries holds up neither the windows nor a dictation.
//
// What is checked is the order of things (a text pasted while the others
// still hang, a reply before a recognition's end); the times go to the
// figures.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "e2e/controlled_cloud.h"

namespace murenta::e2e {
namespace {

// The page asks the program for something trivial every 50 ms and keeps how
// long each answer took: the answer goes through the program's main thread,
// so a gap is a stall of its loop.
constexpr const char* kStartTicker = R"JS((() => {
  if (window.__ticks) return true;
  const ticks = [];
  Object.defineProperty(window, '__ticks', { value: ticks });
  (async () => {
    while (!window.__stopTicks) {
      const sent = Date.now();
      await window.__MURENTA__.invoke('get_app_info');
      ticks.push({ sent, latency: Date.now() - sent });
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  return true;
})())JS";

struct Stall {
    double longest_ms = 0;
    std::size_t answers = 0;
};

// The longest answer of the ticker among those sent from `from` to `to`
// (wall clock, ms), and how many there were.
Stall longest_stall(PageInspector& page, long long from, long long to) {
    Stall stall;
    for (const auto& tick : page.evaluate("window.__ticks")) {
        const long long sent = tick["sent"].get<long long>();
        if (sent < from || sent > to) continue;
        ++stall.answers;
        stall.longest_ms = std::max(stall.longest_ms, tick["latency"].get<double>());
    }
    return stall;
}

// A reply of the page's own, timed by the page: {ok, value | error, ms}.
json timed_invoke(PageInspector& page, const std::string& command, const json& args = json::object()) {
    return page.evaluate("(async () => { const t = performance.now(); try { const value = await "
                         "window.__MURENTA__.invoke(" +
                         json(command).dump() + ", " + args.dump() +
                         "); return { ok: true, value, ms: performance.now() - t }; } catch (error) { return { ok: "
                         "false, error, ms: performance.now() - t }; } })()");
}

class Waits : public EndToEnd {
protected:
    // The program on a home of its own with a model and the onboarding done,
    // which `prepare` may fill further; its main page records the events and
    // ticks. Null when the shortcut cannot be had.
    Program* start(const std::string& name, ModelSize model = ModelSize::tiny,
                   const std::function<void(const UserHome&)>& prepare = {}) {
        home_ = make_home(desktop(), name);
        write_onboarded_settings(*home_);
        if (prepare) prepare(*home_);
        install_model(*home_, model);
        program_ = std::make_unique<Program>(desktop(), *home_);
        if (!shortcut_registered(*program_)) return nullptr;
        auto& page = program_->page("main");
        page.evaluate(kRecordEvents);
        page.evaluate(kStartTicker);
        return program_.get();
    }
    const UserHome& home() const { return *home_; }
    void TearDown() override {
        program_.reset();
        EndToEnd::TearDown();
    }

private:
    std::optional<UserHome> home_;
    std::unique_ptr<Program> program_;
};

TEST_F(Waits, FiveDictationsHungInTheCloudHoldUpNoOtherDictationNorThePagesNorAModelLoad) {
    ControlledCloud cloud([](std::size_t number) { return number <= 5; });
    Program* started = start("waits-cloud");
    if (!started) GTEST_SKIP() << "waits for the global shortcut";
    Program& program = *started;
    auto& page = program.page("main");
    use_cloud(page, "nuvem", "sk-e2e-nuvem-presa-0123456789", cloud.base_url());
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    const long long began = wall_ms();

    for (int i = 0; i < 5; ++i) {
        dictate(page, wav);
        std::this_thread::sleep_for(700ms);
    }
    ASSERT_TRUE(cloud.wait_for_requests(5, 120s)) << "only " << cloud.requests() << " of five dictations reached the cloud\n"
                                                  << program.log();
    ASSERT_TRUE(target.pastes().empty()) << "the fifth reached the cloud only once an earlier call had given up";

    // A sixth, answered at once: pasted while the five still hang.
    dictate(page, wav);
    const auto fast = target.wait_for_paste(1, 60s);
    ASSERT_TRUE(fast) << program.log();
    EXPECT_EQ(fast->text, ControlledCloud::text_of(6));
    const auto fast_answer = cloud.answer_to(6);
    ASSERT_TRUE(fast_answer);
    figure("behind five dictations hung in the cloud: a cloud text pasted " +
           ms_text(ms_between(fast_answer->at, fast->at)) + " after its answer");

    // A seventh, recognised here with the cloud off.
    value_of(page, "set_cloud_stt_enabled", {{"enabled", false}});
    dictate(page, wav);
    const auto released = Clock::now();
    const auto local = target.wait_for_paste(2, 60s);
    ASSERT_TRUE(local) << program.log();
    EXPECT_EQ(local->text, kPlainText);
    // The second recognition to end: the sixth's cloud answer was the first.
    if (const auto seconds = recognition_seconds(program.log(), 2))
        figure("behind five dictations hung in the cloud: a local text pasted " +
               ms_text(ms_between(released, local->at) - *seconds * 1000.0) + " after its recognition (" +
               ms_text(*seconds * 1000.0) + ")");

    // The pages and a model load, meanwhile.
    double longest_stats = 0;
    for (int i = 0; i < 5; ++i) {
        const auto stats = timed_invoke(page, "get_stats");
        ASSERT_TRUE(stats["ok"].get<bool>()) << stats.dump();
        longest_stats = std::max(longest_stats, stats["ms"].get<double>());
    }
    const auto cards = page.evaluate(R"JS((async () => {
      const t = performance.now();
      [...document.querySelectorAll('aside button')].find((b) => b.textContent.trim() === 'Histórico').click();
      while (document.querySelectorAll('[data-testid=history-entry]').length < 2)
        await new Promise((resolve) => requestAnimationFrame(resolve));
      return performance.now() - t;
    })())JS",
                                     testing::patient(60s));
    page.evaluate("window.__MURENTA__.listen('stt-status-changed', (event) => window.__e2eEvents.push("
                  "{ name: 'stt-status-changed', payload: event.payload, at: Date.now() })).then(() => true)");
    const auto loading = Clock::now();
    ASSERT_TRUE(value_of(page, "load_model", {{"modelId", "base-q5_1"}}).is_null());
    const auto loaded = wait_for_event(page, "stt-status-changed", 60s);
    ASSERT_TRUE(loaded) << program.log();
    figure("behind five dictations hung in the cloud: get_stats answered in " + ms_text(longest_stats) +
           " at most, the history page's first cards in " + ms_text(cards.get<double>()) + ", a model load in " +
           ms_text(ms_between(loading, Clock::now())));
    screenshot("waits-history-behind-hung-cloud");
    EXPECT_EQ(cloud.answers().size(), 1u) << "all this came only once the hung calls were answered";

    // Let go, each hung dictation is pasted once.
    const Stall stall = longest_stall(page, began, wall_ms());
    figure("behind five dictations hung in the cloud: the main loop's longest stall " + ms_text(stall.longest_ms));
    cloud.release_all();
    ASSERT_TRUE(target.wait_for_paste(7, 60s)) << program.log();
    std::this_thread::sleep_for(1500ms);  // a doubled paste would show by now
    std::multiset<std::string> texts;
    for (const auto& paste : target.pastes()) texts.insert(paste.text);
    std::multiset<std::string> expected{kPlainText};
    for (std::size_t n = 1; n <= 6; ++n) expected.insert(ControlledCloud::text_of(n));
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(wait_until([&] { return history_rows(home().data_dir() / "murenta.db").size() == 7; }, 30s));
}

// Three dictations recognised one after another keep the engine busy for
// many seconds. Meanwhile the Models page asks for the engine's status, and
// the page goes on asking, several calls every 400 ms, an unload among them:
// those that meet the busy engine are answered only once it is free, each
// once, while the windows, the page's other commands and the tray go on
// answering.
TEST_F(Waits, TheWindowsAnswerThroughALongRecognitionAndTheCallsThatWaitForItAreAnsweredOnce) {
    Program* started = start("waits-engine", ModelSize::small);
    if (!started) GTEST_SKIP() << "waits for the global shortcut";
    Program& program = *started;
    auto& page = program.page("main");
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());

    dictate(page, wav);
    const long long asked = wall_ms();
    open_page(page, "Modelos");
    page.evaluate(R"JS((() => {
      const host = window.__MURENTA__;
      const calls = [];
      Object.defineProperty(window, '__engineCalls', { value: calls });
      const call = (command) => {
        const entry = { command, sent: Date.now(), answers: 0 };
        calls.push(entry);
        host.invoke(command).then(
          (value) => { entry.answers++; entry.value = value; entry.at = Date.now(); },
          (error) => { entry.answers++; entry.error = error; entry.at = Date.now(); });
      };
      (async () => {
        for (let round = 0; !window.__stopEngineCalls; ++round) {
          call('get_stt_status');
          call('get_stt_status');
          if (round === 5) call('unload_model');
          await new Promise((resolve) => setTimeout(resolve, 400));
        }
      })();
      return true;
    })())JS");

    // The tray's menu, asked over the session bus as a panel asks it when
    // the user opens it.
    std::atomic<bool> stop_asking{false};
    std::atomic<int> tray_answers{0};
    std::atomic<long long> longest_tray_us{0};
    std::thread tray_asker([&] {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            desktop().environment().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1";
        while (!stop_asking) {
            const auto sent = Clock::now();
            GVariant* layout = g_dbus_connection_call_sync(
                bus, item.c_str(), "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE,
                static_cast<int>(testing::patient(120s).count()), nullptr, nullptr);
            const long long took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
            longest_tray_us = std::max(longest_tray_us.load(), took);
            if (layout) {
                ++tray_answers;
                g_variant_unref(layout);
            }
            std::this_thread::sleep_for(200ms);
        }
        g_object_unref(bus);
    });

    // Two more while the first is recognised; each ends with a text, or,
    // when the unload came between its model check and its recognition,
    // with the failure that says so.
    for (int i = 0; i < 2; ++i) dictate(page, wav);
    const auto ended = [&] {
        std::size_t count = 0;
        for (const auto& e : page_events(page))
            count += e.name == "transcription-result" || e.name == "transcription-failed";
        return count;
    };
    const bool all_ended = wait_until([&] { return ended() == 3; }, 300s);
    const long long last_ended = wall_ms();
    page.evaluate("window.__stopEngineCalls = true");
    stop_asking = true;
    tray_asker.join();
    ASSERT_TRUE(all_ended) << program.log();
    const double longest_tray = static_cast<double>(longest_tray_us.load()) / 1000.0;
    const double busy_ms = static_cast<double>(last_ended - asked);

    // Every call answered, once.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& call : page.evaluate("window.__engineCalls"))
                if (call["answers"] == 0) return false;
            return true;
        },
        120s))
        << program.log();
    std::this_thread::sleep_for(1s);  // a second answer of one would show by now
    const auto calls = page.evaluate("window.__engineCalls");
    long long longest_wait = 0;
    for (const auto& call : calls) {
        EXPECT_EQ(call["answers"], 1) << call.dump();
        EXPECT_FALSE(call.contains("error")) << call.dump();
        longest_wait = std::max(longest_wait, call["at"].get<long long>() - call["sent"].get<long long>());
    }

    const Stall stall = longest_stall(page, asked, last_ended);
    figure("three local recognitions one after another (" + ms_text(busy_ms) + ") with the Models page opened: a "
           "page command answered in " + ms_text(stall.longest_ms) + " at most (" + std::to_string(stall.answers) +
           " answers), the tray menu in " + ms_text(longest_tray) + " at most (" +
           std::to_string(tray_answers.load()) + " asks); " + std::to_string(calls.size()) +
           " calls that wait for the engine, the longest answered " + ms_text(static_cast<double>(longest_wait)) +
           " after it was asked");
    screenshot("waits-models-after-recognition");
    EXPECT_LT(stall.longest_ms, busy_ms / 4) << "the main loop stopped for a recognition";
    EXPECT_GT(stall.answers, 0u);
    EXPECT_GT(tray_answers.load(), 0);
    EXPECT_LT(longest_tray, busy_ms / 4) << "the tray stopped for a recognition";
    EXPECT_TRUE(value_of(page, "get_app_info").is_object());
}

// An export of a million entries: refused formats answer at once, the main
// loop goes on, and a press of the shortcut during it records for as long as
// it is held.
TEST_F(Waits, AnExportOfAMillionEntriesHoldsUpNeitherTheWindowsNorADictation) {
    constexpr int entries = 1'000'000;
    Program* started = start("waits-export", ModelSize::tiny,
                             [](const UserHome& home) { fill_history(home.data_dir() / "murenta.db", entries); });
    if (!started) GTEST_SKIP() << "waits for the global shortcut";
    Program& program = *started;
    auto& page = program.page("main");
    const auto [wav, spoken] = speech();
    PasteTarget target(desktop());
    const auto memory_of = [&] {
        const auto tree = tree_memory(program.pid());
        return tree.empty() ? 0LL : tree.front().private_kib;
    };
    const long long memory_before = memory_of();

    const long long began = wall_ms();
    // All four formats asked at once: they are written one after another.
    page.evaluate(R"JS((() => {
      const done = [];
      Object.defineProperty(window, '__exports', { value: done });
      for (const format of ['json', 'csv', 'txt', 'md'])
        window.__MURENTA__.invoke('export_history', { format }).then(
          (path) => done.push({ format, path, at: Date.now() }),
          (error) => done.push({ format, error, at: Date.now() }));
      return true;
    })())JS");
    for (const std::string format : {"xml", "CSV", "../x"}) {
        const auto refused = timed_invoke(page, "export_history", {{"format", format}});
        EXPECT_EQ(refused["error"], "formato não suportado: " + format);
        figure("during an export of a million entries: the format \"" + format + "\" refused in " +
               ms_text(refused["ms"].get<double>()));
    }

    // A dictation pressed during the export.
    const auto pressed = wall_ms();
    dictate(page, wav);
    const auto stopped = wait_for_event(page, "recording-stopped", 60s);
    ASSERT_TRUE(stopped) << program.log();
    EXPECT_GT(stopped->payload["durationSecs"].get<double>(), spoken * 0.8)
        << "the press was seen late and the recording cut short";
    ASSERT_TRUE(target.wait_for_paste(1, 120s)) << program.log();

    ASSERT_TRUE(wait_until([&] { return page.evaluate("window.__exports.length").get<int>() == 4; }, 600s));
    const auto exported = page.evaluate("window.__exports");
    std::vector<std::string> order;
    std::string sizes;
    for (const auto& done : exported) {
        ASSERT_TRUE(done.contains("path")) << exported.dump();
        order.push_back(done["format"].get<std::string>());
        const auto size = fs::file_size(done["path"].get<std::string>());
        EXPECT_GT(size, 20'000'000u) << done.dump();
        sizes += (sizes.empty() ? "" : ", ") + done["format"].get<std::string>() + " " +
                 std::to_string(size / 1'000'000) + " MB at " +
                 ms_text(static_cast<double>(done["at"].get<long long>() - began));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"json", "csv", "txt", "md"}));
    const long long finished = exported.back()["at"].get<long long>();
    EXPECT_GT(finished, pressed) << "the exports ended before the press; this machine was too fast for the check";
    const Stall stall = longest_stall(page, began, finished);
    const long long memory_after = memory_of();
    figure("four exports of a million entries, one after another: " + sizes + "; the main loop's longest stall " +
           ms_text(stall.longest_ms) + " (" + std::to_string(stall.answers) + " answers); the program's own memory " +
           std::to_string(memory_before / 1024) + " MB before, " + std::to_string(memory_after / 1024) + " MB after");
    EXPECT_LT(stall.longest_ms, static_cast<double>(finished - began) / 2) << "the main loop stopped for the export";
}

}  // namespace
}  // namespace murenta::e2e
