// Replies that come later, from other threads, and replies too long for one
// turn of the main loop: the real GTK/WebKitGTK shell under the test display.
#include "platform/linux/gtk_shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "core/json_text.h"
#include "support/child_process.h"
#include "support/main_loop_source.h"
#include "support/patience.h"
#include "support/private_home.h"

namespace murenta {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const private_home =
    ::testing::AddGlobalTestEnvironment(std::make_unique<testing::PrivateHome>().release());

// Runs both windows with `script` as the page, `commands` as the deferred
// dispatcher (the "report" command is the harness's own and ends the run when
// `done` says so), calling it hung after a generous while. Returns the reports
// of window "main".
std::vector<json> run_page(const std::string& script, DeferredCommandDispatcher commands,
                           const std::function<bool(const json&)>& done) {
    const std::map<std::string, std::string> assets{
        {"/index.html",
         "<!doctype html><html><head><meta charset=\"utf-8\">"
         "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script></head><body></body></html>"},
        {"/assets/app.js", "const host = window.__MURENTA__;\nif (host.label === \"main\") {\n" + script + "\n}\n"}};
    std::vector<json> reports;
    Shell* running = nullptr;
    GtkShellConfig config;
    config.windows = generated_config().windows;
    config.assets = [&assets](std::string_view path) -> std::optional<PageAsset> {
        auto it = assets.find(std::string(path));
        if (it == assets.end()) it = assets.find("/index.html");
        return PageAsset{{it->second.begin(), it->second.end()},
                         it->first.ends_with(".js") ? "text/javascript" : "text/html"};
    };
    config.deferred_commands = [&](std::string_view window, std::string_view command, const std::string& args,
                                   CommandReply reply) {
        if (command != "report") return commands(window, command, args, std::move(reply));
        reports.push_back(json::parse(args));
        reply(std::string("null"));
        if (done(reports.back())) running->exit(0);
        return true;
    };
    auto shell = GtkShell::create(std::move(config));
    EXPECT_TRUE(shell) << shell.error();
    if (!shell) return reports;
    running = shell->get();
    // A hang guard, gone with this frame even when it never fired.
    const testing::MainLoopSource hang_guard(testing::patient(120s), [running] {
        running->exit(99);
        return false;
    });
    auto code = (*shell)->run({});
    EXPECT_TRUE(code && *code == 0) << (code ? "timed out" : code.error());
    return reports;
}

TEST(DeferredReplies, ACommandAnsweredFromAnotherThreadHoldsNoLaterCommandUp) {
    const std::string script = R"JS(
        const outcome = (p) => p.then((v) => ({value: v}), (e) => ({error: e}));
        const order = [];
        const slow = outcome(host.invoke("slow")).then((r) => { order.push("slow"); return r; });
        const fast = await outcome(host.invoke("fast"));
        order.push("fast");
        await host.invoke("release");
        host.invoke("report", {
            order: (await slow, order), slow: await slow, fast,
            failed: await outcome(host.invoke("fails_later")),
            dropped: await outcome(host.invoke("dropped")),
            unknown: await outcome(host.invoke("no_such_command")),
        });
    )JS";
    CommandReply held;
    std::vector<std::thread> threads;
    const auto later = [&threads](CommandReply reply, Result<std::string> result) {
        threads.emplace_back([reply = std::move(reply), result = std::move(result)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply(result);
        });
    };
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string&, CommandReply reply) {
            if (command == "slow") {
                held = std::move(reply);
            } else if (command == "fast") {
                reply(std::string(R"("rápido")"));
            } else if (command == "release") {
                later(std::move(held), std::string(R"({"lento":[1,2]})"));
                reply(std::string("null"));
            } else if (command == "fails_later") {
                later(std::move(reply), fail("não deu certo"));
            } else if (command == "dropped") {
                threads.emplace_back([reply = std::move(reply)] {});  // dropped unanswered on that thread
            } else {
                return false;
            }
            return true;
        },
        [](const json&) { return true; });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(reports.size(), 1u);
    const json& report = reports[0];
    EXPECT_EQ(report["order"], json::parse(R"(["fast","slow"])"));
    EXPECT_EQ(report["slow"], json::parse(R"({"value":{"lento":[1,2]}})"));
    EXPECT_EQ(report["fast"], json::parse(R"({"value":"rápido"})"));
    EXPECT_EQ(report["failed"], json::parse(R"({"error":"não deu certo"})"));
    EXPECT_EQ(report["dropped"], json::parse(R"({"error":"o comando terminou sem resposta"})"));
    EXPECT_EQ(report["unknown"], json::parse(R"({"error":"Command no_such_command not found"})"));
}

// A text of about `bytes` bytes whose multi-byte characters and escapes fall
// on every offset, so some straddle the cut between two parts.
std::string long_text(std::size_t bytes) {
    const std::string pieces[] = {"ação ", "😀", "€", "x", "\"", "\\", "\n", "ç"};
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += pieces[i % 7 == 3 ? 1 : i % 8];
    return text;
}

TEST(DeferredReplies, LongRepliesReachThePageWhole) {
    // bytes of the text (a part is 256 KiB), and whether the reply comes from another thread
    const std::vector<std::pair<std::size_t, bool>> cases{
        {100, false}, {256 * 1024 - 64, false}, {256 * 1024 + 7, false}, {3 * 1024 * 1024 + 5, false},
        {3 * 1024 * 1024 + 5, true}, {12 * 1024 * 1024, true}};
    std::map<std::size_t, std::string> texts;
    for (const auto& [bytes, _] : cases) texts.emplace(bytes, long_text(bytes));
    std::string script = "const cases = " + json(cases).dump() + ";\n" + R"JS(
        const [long1, long2] = await Promise.all([
            host.invoke("text", {bytes: cases[3][0], elsewhere: false}),
            host.invoke("text", {bytes: cases[4][0], elsewhere: true})]);
        for (const [bytes, elsewhere] of cases) {
            const value = await host.invoke("text", {bytes, elsewhere});
            await host.invoke("report", {bytes, elsewhere, value});
        }
        await host.invoke("report", {together: [long1.length, long2.length], same: long1 === long2});
    )JS";
    std::vector<std::thread> threads;
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string& args, CommandReply reply) {
            if (command != "text") return false;
            const json asked = json::parse(args);
            std::string value = json_string(texts.at(asked["bytes"].get<std::size_t>()));
            if (asked["elsewhere"].get<bool>())
                threads.emplace_back([reply = std::move(reply), value = std::move(value)] { reply(value); });
            else
                reply(std::move(value));
            return true;
        },
        [](const json& report) { return report.contains("together"); });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(reports.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [bytes, elsewhere] = cases[i];
        EXPECT_EQ(reports[i]["bytes"], bytes);
        EXPECT_EQ(reports[i]["elsewhere"], elsewhere);
        // Compared whole, so a lost, doubled or reordered part shows.
        EXPECT_TRUE(reports[i]["value"] == texts.at(bytes)) << bytes << " bytes, elsewhere " << elsewhere;
    }
    EXPECT_EQ(reports.back()["same"], true);
}

// WebKit replaces the script context of the page's messages after ten idle
// seconds. Each round sends one call, waits out those seconds, sends another
// that asks for the same (as a page reloads a list), has both answered
// together from another thread, and stays idle again: before, a reply given
// in the older call's context corrupted WebKit's heap, and most runs died.
// The page goes on sending between rounds; the second round's replies are
// failures.
TEST(DeferredReplies, CallsAnsweredTensOfSecondsLateReachTheirCallersOnceEach) {
    constexpr int rounds = 2;
    const std::string script = "const rounds = " + std::to_string(rounds) + ";" + R"JS(
        const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const outcome = (p) => p.then((v) => ({value: v}), (e) => ({error: e}));
        const late = [], between = [];
        for (let round = 0; round < rounds; ++round) {
          const first = outcome(host.invoke("late", {n: 2 * round}));
          await pause(11000);  // beyond WebKit's ten idle seconds
          const second = outcome(host.invoke("late", {n: 2 * round + 1}));
          await pause(11000);
          late.push(await first, await second);
          for (let k = 0; k < 20; ++k) between.push(await host.invoke("fast", {round, k}));
        }
        host.invoke("report", {late, between});
    )JS";
    const std::string text = long_text(1000);
    const auto reply_of = [&text](int n) -> Result<std::string> {
        if (n < 2) return json(text).dump();
        return fail("falhou depois: " + text);
    };
    std::vector<std::pair<CommandReply, int>> held;
    std::vector<std::thread> answerers;
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string& args, CommandReply reply) {
            if (command == "fast") {
                reply(std::string(args));
                return true;
            }
            if (command != "late") return false;
            held.emplace_back(std::move(reply), json::parse(args)["n"].get<int>());
            if (held.size() < 2) return true;
            answerers.emplace_back([&reply_of, both = std::move(held)] {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                for (const auto& [late_reply, n] : both) {
                    late_reply(reply_of(n));
                    late_reply(std::string(R"("de novo")"));  // a second answer counts for nothing
                }
            });
            held.clear();
            return true;
        },
        [](const json&) { return true; });
    for (auto& answerer : answerers) answerer.join();
    ASSERT_EQ(reports.size(), 1u);
    const json& late = reports[0]["late"];
    ASSERT_EQ(late.size(), 2u * rounds);
    for (int n = 0; n < 2 * rounds; ++n) {
        const auto expected = reply_of(n);
        const json seen = late[static_cast<std::size_t>(n)];
        if (expected)
            EXPECT_TRUE((seen == json{{"value", json::parse(*expected)}})) << "call " << n;
        else
            EXPECT_TRUE((seen == json{{"error", expected.error()}})) << "call " << n;
    }
    ASSERT_EQ(reports[0]["between"].size(), static_cast<std::size_t>(20 * rounds));
    EXPECT_EQ(reports[0]["between"].back(), (json{{"round", rounds - 1}, {"k", 19}}));
}

// Call numbers start again with each document: a reply owed to the page
// that was left must not answer the new page's call of the same number.
TEST(DeferredReplies, AReplyOwedToALeftPageNeverAnswersTheNextOne) {
    const std::string script = R"JS(
        if (!sessionStorage.getItem("reloaded")) {
          sessionStorage.setItem("reloaded", "1");
          host.invoke("hold");
          await host.invoke("reload_now");
          location.reload();
        } else {
          host.invoke("report", {value: await host.invoke("hold")});
        }
    )JS";
    std::vector<CommandReply> held;
    std::thread answerer;
    std::vector<bool> waiting;
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string&, CommandReply reply) {
            if (command == "reload_now") {
                reply(std::string("null"));
            } else if (command == "hold") {
                held.push_back(std::move(reply));
                if (held.size() == 2) {
                    // The work of the page that was left knows it is not waited for.
                    waiting = {held[0].page_waiting(), held[1].page_waiting()};
                    answerer = std::thread([first = std::move(held[0]), second = std::move(held[1])] {
                        first(std::string(R"("da página anterior")"));
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        second(std::string(R"("desta página")"));
                    });
                }
            } else {
                return false;
            }
            return true;
        },
        [](const json&) { return true; });
    if (answerer.joinable()) answerer.join();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["value"], "desta página");
    EXPECT_EQ(waiting, (std::vector<bool>{false, true}));
}

// Only a whole-number call number lets a reply come later; the dispatcher is
// told before it queues anything.
TEST(DeferredReplies, AMessageWithoutAWholeCallNumberCannotBeAnsweredLater) {
    const std::string script = R"JS(
        const channel = window.webkit.messageHandlers.murenta;
        const seen = [];
        for (const call of [undefined, "7", 1.5, null, 12]) {
            const message = {cmd: "probe", args: {}};
            if (call !== undefined) message.call = call;
            seen.push(JSON.parse(await channel.postMessage(JSON.stringify(message))));
        }
        host.invoke("report", {seen});
    )JS";
    std::vector<bool> answers_later;
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string&, CommandReply reply) {
            if (command != "probe") return false;
            answers_later.push_back(reply.answers_later());
            reply(std::string("null"));
            return true;
        },
        [](const json&) { return true; });
    EXPECT_EQ(answers_later, (std::vector<bool>{false, false, false, false, true}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["seen"].size(), 5u);
}

// The children of this process that are WebKit web processes.
std::vector<pid_t> web_processes() { return testing::child_processes_named(::getpid(), "WebKitWebProces"); }

// The web process dies with a call of its page unanswered: the page is
// loaded again in a new process, and the reply owed to the dead page does
// not answer the new page's call of the same number.
TEST(DeferredReplies, AReplyOwedToAPageWhoseProcessDiedNeverAnswersItsSuccessor) {
    const std::string script = R"JS(
        if (await host.invoke("start") === 1) {
          host.invoke("hold");
          await host.invoke("die");
        } else {
          host.invoke("report", {value: await host.invoke("hold")});
        }
    )JS";
    int starts = 0;
    std::vector<CommandReply> held;
    std::thread answerer;
    const auto reports = run_page(
        script,
        [&](std::string_view, std::string_view command, const std::string&, CommandReply reply) {
            if (command == "start") {
                reply(std::to_string(++starts));
            } else if (command == "die") {
                reply(std::string("null"));
                for (const pid_t process : web_processes()) ::kill(process, SIGKILL);
            } else if (command == "hold") {
                held.push_back(std::move(reply));
                if (held.size() == 2)
                    answerer = std::thread([first = std::move(held[0]), second = std::move(held[1])] {
                        first(std::string(R"("da página morta")"));
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        second(std::string(R"("da página nova")"));
                    });
            } else {
                return false;
            }
            return true;
        },
        [](const json&) { return true; });
    if (answerer.joinable()) answerer.join();
    EXPECT_EQ(starts, 2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["value"], "da página nova");
}

}  // namespace
}  // namespace murenta
