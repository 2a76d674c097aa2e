// The command table and the argument kinds, through dispatch_command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <cmath>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>
#include <limits>

#include "commands/arguments.h"
#include "commands/command_fixture.h"
#include "commands/dispatcher.h"
#include "db/db.h"
#include "platform/fake/fake_shell.h"
#include "support/patience.h"

namespace murenta {
namespace {

// One dispatch: the name, the argument text as sent, and the exact string expected from
// CommandFixture::call. A successful reply is JSON text, so a string keeps its quotes:
// get_language expects "pt" with them, while a failure is bare text after "error: ".
struct Case {
    const char* command;
    const char* args;
    const char* reply;
};

// Each row is run against a fresh application: default settings, empty
// history, two input devices of which the second is the default.
const Case cases[] = {
    // Names compare byte for byte.
    {"get_Settings", "{}", "not found"},
    {"get_settings ", "{}", "not found"},
    {"", "{}", "not found"},
    {"get_app_info", R"({"ignored":1})", R"({"name":"Murenta","version":"0.1.0","os":"linux","arch":"x86_64"})"},
    {"get_stats", R"({"noSuchKey":[1,2]})", R"({"todayCount":0,"todayWords":0,"todaySeconds":0.0})"},
    // 64-bit integers: integer literals only, within range.
    {"toggle_favorite", R"({"id":7})", "null"},
    {"toggle_favorite", R"({"id":-9223372036854775808})", "null"},
    {"toggle_favorite", R"({"id":7.0})",
     "error: invalid args `id` for command `toggle_favorite`: invalid type: floating point `7.0`, expected i64"},
    {"toggle_favorite", R"({"id":7e0})",
     "error: invalid args `id` for command `toggle_favorite`: invalid type: floating point `7.0`, expected i64"},
    {"toggle_favorite", R"({"id":"7"})",
     "error: invalid args `id` for command `toggle_favorite`: invalid type: string \"7\", expected i64"},
    {"toggle_favorite", R"({"id":9223372036854775808})",
     "error: invalid args `id` for command `toggle_favorite`: invalid value: integer `9223372036854775808`, "
     "expected i64"},
    {"toggle_favorite", R"({"id":null})",
     "error: invalid args `id` for command `toggle_favorite`: invalid type: null, expected i64"},
    {"toggle_favorite", "{}",
     "error: invalid args `id` for command `toggle_favorite`: command toggle_favorite missing required key id"},
    {"delete_history_entry", R"({"id":[7]})",
     "error: invalid args `id` for command `delete_history_entry`: invalid type: sequence, expected i64"},
    // 32-bit floats: any number; the body judges the value.
    {"set_mic_gain", R"({"gain":2})", "null"},
    {"set_mic_gain", R"({"gain":"2"})",
     "error: invalid args `gain` for command `set_mic_gain`: invalid type: string \"2\", expected f32"},
    {"set_mic_gain", R"({"gain":true})",
     "error: invalid args `gain` for command `set_mic_gain`: invalid type: boolean `true`, expected f32"},
    {"set_mic_gain", R"({"gain":{}})",
     "error: invalid args `gain` for command `set_mic_gain`: invalid type: map, expected f32"},
    {"set_mic_gain", R"({"gain":1e300})", "error: ganho fora do intervalo (1-4)"},
    {"set_vad_sensitivity", R"({"sensitivity":-1e300})", "error: sensibilidade deve estar entre 0 e 1"},
    // Booleans: true and false only.
    {"set_sound_feedback", R"({"enabled":1})",
     "error: invalid args `enabled` for command `set_sound_feedback`: invalid type: integer `1`, expected a boolean"},
    {"set_sound_feedback", R"({"enabled":"true"})",
     "error: invalid args `enabled` for command `set_sound_feedback`: invalid type: string \"true\", expected a "
     "boolean"},
    {"set_onboarding_done", R"({"done":false})", "null"},
    // Texts: null stands for nothing only where the text is optional.
    {"load_model", R"({"modelId":null})",
     "error: invalid args `modelId` for command `load_model`: invalid type: null, expected a string"},
    {"load_model", "{}",
     "error: invalid args `modelId` for command `load_model`: command load_model missing required key modelId"},
    {"set_language", R"({"language":"PT"})", "error: idioma não suportado: PT"},
    {"set_language", R"({"language":"auto"})", "null"},
    {"set_backup_cloud_key", "{}", "null"},
    {"set_backup_cloud_key", R"({"id":null})", "null"},
    {"set_backup_cloud_key", R"({"id":"k1"})", "error: chave não encontrada"},
    {"set_backup_cloud_key", R"({"id":1})",
     "error: invalid args `id` for command `set_backup_cloud_key`: invalid type: integer `1`, expected a string"},
    {"get_history", R"({"favoritesOnly":false})", "[]"},
    {"get_history", R"({"search":null,"favoritesOnly":false})", "[]"},
    {"get_history", R"({"search":"x","favoritesOnly":true})", "[]"},
    {"get_history", R"({"search":"x"})",
     "error: invalid args `favoritesOnly` for command `get_history`: command get_history missing required key "
     "favoritesOnly"},
    // A window of the list, and its count.
    {"get_history", R"({"favoritesOnly":false,"offset":null,"limit":null})", "[]"},
    {"get_history", R"({"favoritesOnly":false,"offset":5,"limit":50})", "[]"},
    {"get_history", R"({"favoritesOnly":false,"limit":50.0})",
     "error: invalid args `limit` for command `get_history`: invalid type: floating point `50.0`, expected i64"},
    {"get_history", R"({"favoritesOnly":false,"offset":"0","limit":50})",
     "error: invalid args `offset` for command `get_history`: invalid type: string \"0\", expected i64"},
    {"count_history", R"({"favoritesOnly":false})", "0"},
    {"count_history", R"({"search":"x","favoritesOnly":true})", "0"},
    {"count_history", "{}",
     "error: invalid args `favoritesOnly` for command `count_history`: command count_history missing required key "
     "favoritesOnly"},
    // Arguments are taken in the table's order: the first failure is the reply.
    {"add_substitution", "{}",
     "error: invalid args `from` for command `add_substitution`: command add_substitution missing required key from"},
    {"add_substitution", R"({"to":1})",
     "error: invalid args `from` for command `add_substitution`: command add_substitution missing required key from"},
    {"update_history_text", R"({"text":5,"id":"x"})",
     "error: invalid args `id` for command `update_history_text`: invalid type: string \"x\", expected i64"},
    // The shortcut object follows the settings file's reading rules.
    {"set_shortcut", R"({"shortcut":5})",
     "error: invalid args `shortcut` for command `set_shortcut`: invalid type: integer `5`, expected struct "
     "ShortcutSetting"},
    {"set_shortcut", R"({"shortcut":{"ctrl":"yes"}})",
     "error: invalid args `shortcut` for command `set_shortcut`: invalid type: string \"yes\", expected a boolean"},
    {"set_shortcut", R"({"shortcut":{"ctrl":false,"alt":false,"key":""}})",
     "error: o atalho precisa de pelo menos um modificador (Ctrl/Alt/Shift/Win)"},
    // Reply records in declaration order.
    {"get_settings", "{}",
     R"({"language":"pt","micGain":1.0,"theme":"dark","recordMode":"ptt","vadSensitivity":0.85,"soundFeedback":true,)"
     R"("shortcut":{"ctrl":true,"alt":true,"shift":false,"win":false,"key":"Space"},"onboardingDone":false,)"
     R"("cloudStt":{"enabled":false,"keys":[],"activeKeyId":null,"backupKeyId":null}})"},
    {"get_mic_gain", "{}", "1.0"},
    {"get_language", "{}", "\"pt\""},
    {"get_default_shortcut", "{}", "\"Ctrl+Alt+Space\""},
    {"list_audio_devices", "{}", R"([{"name":"Mic A","isDefault":false},{"name":"Mic B","isDefault":true}])"},
    {"get_substitutions", "{}", "[]"},
    {"get_dictionary", "{}", "[]"},
    {"get_cloud_stt", "{}", R"({"enabled":false,"keys":[],"activeKeyId":null,"backupKeyId":null})"},
};

// Every row becomes two tests, one for each TEST_P below, so both ways of dispatching are held to
// the same expected replies. The class holds no state; each body builds its own CommandFixture.
class DispatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchTable, RepliesExactly) {
    testing::CommandFixture fixture;
    // The middle device has no name and must be left out of the list: the list_audio_devices row
    // expects Mic A and Mic B only.
    fixture.devices().set_devices({{"Mic A", {48000, 1, SampleFormat::F32}, {}},
                                   {std::nullopt, {48000, 1, SampleFormat::F32}, {}},
                                   {"Mic B", {44100, 2, SampleFormat::I16}, {}}});
    // The index counts the nameless device too, so 2 is Mic B, although it comes second in the
    // reply. An index taken after the filtering would mark the wrong device or none.
    fixture.devices().set_default_device(2);
    const Case& c = GetParam();
    ::testing::internal::CaptureStdout();
    // The reply is kept and judged only after the capture has ended, since a failure reported
    // during it would be swallowed with the command's own output.
    const std::string reply = fixture.call(c.command, c.args);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, c.reply) << c.command << " " << c.args;
}

// The shell's path: the same bytes, and only the commands that wait for the
// database, the recognition engine or the sound system leave the calling thread.
TEST_P(DispatchTable, AnswersTheSameWhenAllowedToAnswerLater) {
    testing::CommandFixture fixture;
    // The same three devices as in the test above, because the rows and their expected replies are
    // shared.
    fixture.devices().set_devices({{"Mic A", {48000, 1, SampleFormat::F32}, {}},
                                   {std::nullopt, {48000, 1, SampleFormat::F32}, {}},
                                   {"Mic B", {44100, 2, SampleFormat::I16}, {}}});
    fixture.devices().set_default_device(2);
    const Case& c = GetParam();
    // The reply travels together with the id of the thread that gave it. The id has to be read
    // inside the callback, as that is the thread in question.
    std::promise<std::pair<std::string, std::thread::id>> answered;
    auto answer = answered.get_future();
    ::testing::internal::CaptureStdout();
    const bool handled = dispatch_command_deferred(fixture.app(), c.command, c.args, [&](Result<std::string> reply) {
        answered.set_value({reply ? reply.value() : "error: " + reply.error(), std::this_thread::get_id()});
    });
    // An unknown name brings no reply, so there is nothing to wait for. Otherwise the wait is
    // bounded, and a lost reply fails the row instead of hanging it. The outcome is stored rather
    // than asserted here, because an ASSERT would return with the output still captured.
    const bool came = !handled || answer.wait_for(testing::patient(std::chrono::seconds(10))) == std::future_status::ready;
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(came) << c.command;
    // This path reports an unknown name through its return value, so the text "not found" exists
    // only in the row and there is no callback result to compare.
    if (!handled) {
        EXPECT_STREQ(c.reply, "not found");
        return;
    }
    const auto [reply, thread] = answer.get();
    EXPECT_EQ(reply, c.reply) << c.command << " " << c.args;
    // The names that must answer from another thread. Rows that fail on an argument count too:
    // toggle_favorite with "{}" still replies from elsewhere. load_model is absent because its
    // rows, both argument failures, are answered on the calling thread. A new row for a command
    // that answers later needs its name here.
    static const std::set<std::string_view> elsewhere{
        "get_history",       "count_history",    "toggle_favorite",     "update_history_text",
        "delete_history_entry", "get_stats",     "get_dictionary",      "add_dictionary_word",
        "remove_dictionary_word", "get_substitutions", "add_substitution", "remove_substitution",
        "get_stt_status",    "unload_model",      "list_audio_devices",
    };
    // Comparing the two truths checks both directions: a listed command that answers on the
    // calling thread fails, and so does an unlisted one that leaves it.
    EXPECT_EQ(thread != std::this_thread::get_id(), elsewhere.contains(c.command)) << c.command;
}

// Rows are numbered by position in the test names, so inserting one renumbers those after it. The
// failure messages therefore print the command and its arguments.
INSTANTIATE_TEST_SUITE_P(Commands, DispatchTable, ::testing::ValuesIn(cases));

// Holds the database lock while 24 reads are queued, checks that none has answered, then releases
// it and expects the answers as 0, 1, 2 and so on up to 23.
TEST(DeferredDispatch, HistoryReadsAnswerInTheOrderAsked) {
    testing::CommandFixture fixture;
    std::mutex lock;
    std::vector<int> order;
    {
        // Every read waits for the database, so all of them are queued at once.
        auto db = fixture.app().state().get<Db>()->lock();
        for (int n = 0; n < 24; ++n) {
            // Every third read (n = 2, 5, 8 and so on) is a different command, so the order has to
            // hold across commands and not just among calls of the same one. get_stats ignores the
            // favoritesOnly key, which lets both share one argument text.
            const char* command = n % 3 == 2 ? "get_stats" : "get_history";
            ASSERT_TRUE(dispatch_command_deferred(fixture.app(), command, R"({"favoritesOnly":false})",
                                                  [&, n](Result<std::string> reply) {
                                                      // Replies arrive on another thread, hence the mutex
                                                      // around the list. n is captured by value because
                                                      // the loop has moved on by the time a reply comes.
                                                      EXPECT_TRUE(reply) << reply.error();
                                                      std::lock_guard guard(lock);
                                                      order.push_back(n);
                                                  }));
        }
        // Gives a read that wrongly ignores the lock time to answer. A slow machine can make this
        // check miss such a read, but cannot make it fail without cause.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(order.empty());
    }
    // Must come after the block that holds the database lock, or the reads could never finish and
    // this would wait forever. Once it returns no reply is still due, so the list is read without
    // the mutex.
    fixture.app().workers().wait_idle();
    std::vector<int> expected(24);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

// The page stars an entry and reloads at once: the reload sees the star.
TEST(DeferredDispatch, AReloadAskedAfterAStarsToggleSeesIt) {
    testing::CommandFixture fixture;
    // The first entry of an empty database, which the toggle below addresses as id 1. The lock
    // taken here is a temporary, released at the end of the expression, so the block below can
    // take it again.
    ASSERT_TRUE(fixture.app().state().get<Db>()->lock()->insert_transcription("olá", 1.5f, "pt", "base-q5_1"));
    std::promise<std::string> reloaded;
    {
        auto db = fixture.app().state().get<Db>()->lock();  // both wait, queued in the order asked
        ASSERT_TRUE(dispatch_command_deferred(fixture.app(), "toggle_favorite", R"({"id":1})",
                                              [](Result<std::string> reply) { EXPECT_EQ(reply.value(), "null"); }));
        // Asking for favorites only makes the order visible: had this read run before the toggle,
        // the entry would be missing from the reply and the search for its star would fail.
        ASSERT_TRUE(dispatch_command_deferred(fixture.app(), "get_history", R"({"favoritesOnly":true})",
                                              [&](Result<std::string> reply) { reloaded.set_value(reply.value()); }));
    }
    // Taking the future after the dispatch loses nothing, since the promise keeps a value that was
    // set earlier. The wait has to follow the block above, whose lock holds back both commands.
    auto history = reloaded.get_future();
    ASSERT_EQ(history.wait_for(testing::patient(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_NE(history.get().find(R"("favorite":true)"), std::string::npos);
}

// A message without a call number can only be answered before the handler
// returns: work that would answer later is refused before it runs, so a
// reply that says "malformed" means nothing was done.
TEST(DeferredDispatch, WorkThatCannotAnswerLaterIsNeverDone) {
    testing::CommandFixture fixture;
    ASSERT_TRUE(fixture.app().state().get<Db>()->lock()->insert_transcription("olá", 1.5f, "pt", "base-q5_1"));
    // Each of these would normally answer later. Apart from unload_model, of which only the
    // refusal is checked, each would leave a trace that is looked for below: a changed or missing
    // entry, a word, a substitution or the exports folder.
    const std::pair<const char*, const char*> writes[] = {
        {"delete_history_entry", R"({"id":1})"},
        {"toggle_favorite", R"({"id":1})"},
        {"update_history_text", R"({"id":1,"text":"trocado"})"},
        {"add_dictionary_word", R"({"word":"Murenta"})"},
        {"add_substitution", R"({"from":"att","to":"Atenciosamente"})"},
        {"export_history", R"({"format":"csv"})"},
        {"unload_model", "{}"},
    };
    for (const auto& [command, args] : writes) {
        // Empty until the callback runs, so a value right after the dispatch proves that the reply
        // came before it returned. Declared inside the loop, so that one command's reply cannot
        // pass for the next one's.
        std::optional<Result<std::string>> replied;
        // The false says that this reply cannot be given later, and no check for a living page is
        // supplied. The dispatcher still returns true: the name is known and has been answered,
        // even though the answer is a refusal.
        ASSERT_TRUE(dispatch_command_deferred(
            fixture.app(), command, args,
            CommandReply([&](Result<std::string> reply) { replied = std::move(reply); }, false, {})));
        ASSERT_TRUE(replied.has_value()) << command << ": answered before the dispatcher returned";
        ASSERT_FALSE(*replied) << command;
        EXPECT_EQ(replied->error(), "malformed command message: no call number for a later reply") << command;
    }
    // Work that had slipped through to a worker would be finished after this, so the checks below
    // cannot pass merely by looking too early.
    fixture.app().workers().wait_idle();
    const std::string history = fixture.call("get_history", R"({"favoritesOnly":false})");
    // The original text rules out both the deletion and the edit, and the unset star below rules
    // out the toggle.
    EXPECT_NE(history.find(R"("text":"olá")"), std::string::npos) << history;
    EXPECT_NE(history.find(R"("favorite":false)"), std::string::npos) << history;
    EXPECT_EQ(fixture.call("get_dictionary"), "[]");
    EXPECT_EQ(fixture.call("get_substitutions"), "[]");
    EXPECT_FALSE(std::filesystem::exists(fixture.data_dir() / "exports"));
    // Commands answered at once need no number.
    std::optional<Result<std::string>> replied;
    // The same kind of reply as in the loop now succeeds, so the refusal depends on where the
    // command's work is done and not on the message alone.
    ASSERT_TRUE(dispatch_command_deferred(
        fixture.app(), "get_mic_gain", "{}",
        CommandReply([&](Result<std::string> reply) { replied = std::move(reply); }, false, {})));
    ASSERT_TRUE(replied.has_value());
    EXPECT_EQ(replied->value(), "1.0");
}

// Reads queued for a page that has gone (reloaded, left) are dropped when
// their turn comes: the new page's calls wait for none of them. What the
// user asked to change is still done.
TEST(DeferredDispatch, QueuedWorkOfAPageThatIsGoneIsDropped) {
    testing::CommandFixture fixture;
    ASSERT_TRUE(fixture.app().state().get<Db>()->lock()->insert_transcription("olá", 1.5f, "pt", "base-q5_1"));
    // Atomic because the test thread clears it while the queued calls read it from a worker.
    std::atomic<bool> old_page_waiting{true};
    std::mutex lock;
    std::vector<std::string> replies;
    // Makes a callback that adds one line per reply: "old get_stats ok" on success, or the name
    // followed by the error text. The name is copied, as the callback runs long after the argument
    // has gone, and the mutex covers replies from worker threads.
    const auto record = [&](std::string name) {
        return [&, name](Result<std::string> reply) {
            std::lock_guard guard(lock);
            replies.push_back(name + (reply ? " ok" : " " + reply.error()));
        };
    };
    {
        auto db = fixture.app().state().get<Db>()->lock();  // everything queues behind it
        // Another page's read takes the lane first and waits for the lock, so
        // that none of the old page's calls has had its turn when it reloads.
        ASSERT_TRUE(dispatch_command_deferred(fixture.app(), "count_history", R"({"favoritesOnly":false})",
                                              CommandReply(record("other count_history"), true, [] { return true; })));
        // One argument object serves all four, since unknown keys are ignored: id is for the
        // deletion, favoritesOnly for the two history reads, and get_stats needs neither.
        for (const char* command : {"get_history", "delete_history_entry", "count_history", "get_stats"})
            ASSERT_TRUE(dispatch_command_deferred(
                fixture.app(), command, R"({"id":1,"favoritesOnly":false})",
                CommandReply(record(std::string("old ") + command), true, [&] { return old_page_waiting.load(); })));
        // Cleared while the database is still locked, so all four old calls find their page gone
        // when their turn comes. After the release, some of them might already have run.
        old_page_waiting = false;  // the page reloads
        ASSERT_TRUE(dispatch_command_deferred(fixture.app(), "count_history", R"({"favoritesOnly":false})",
                                              CommandReply(record("new count_history"), true, [] { return true; })));
    }
    fixture.app().workers().wait_idle();
    // A dropped call still gets a reply, an error given in its turn, so the order is that of the
    // asking. Among the old page's calls only the deletion goes through, because it is a change
    // and not a read.
    const std::vector<std::string> expected{
        "other count_history ok",
        "old get_history a página que pediu o comando foi recarregada",
        "old delete_history_entry ok",
        "old count_history a página que pediu o comando foi recarregada",
        "old get_stats a página que pediu o comando foi recarregada",
        "new count_history ok",
    };
    EXPECT_EQ(replies, expected);
    // The "ok" above is only a reply; the count of 0 shows that the single entry was really
    // deleted.
    EXPECT_EQ(fixture.call("count_history", R"({"favoritesOnly":false})"), "0");
}

TEST(Dispatcher, ServesEveryNameOfTheTable) {
    // Compared position by position, so a new command needs its name at the matching place here as
    // well as a new count below.
    const std::vector<std::string_view> expected{
        "get_app_info", "get_settings", "get_language", "get_mic_gain", "get_default_shortcut", "set_language",
        "set_mic_gain", "set_theme", "set_record_mode", "set_vad_sensitivity", "set_sound_feedback",
        "set_onboarding_done", "set_shortcut", "get_shortcut_warning", "get_cloud_stt", "set_cloud_stt_enabled", "add_cloud_key",
        "remove_cloud_key", "set_active_cloud_key", "set_backup_cloud_key", "list_audio_devices", "start_mic_test",
        "stop_mic_test", "start_recording", "stop_recording", "toggle_recording", "get_stt_status", "load_model",
        "unload_model", "download_model", "get_history", "count_history", "toggle_favorite", "update_history_text",
        "delete_history_entry", "get_stats", "copy_to_clipboard", "get_dictionary", "add_dictionary_word",
        "remove_dictionary_word", "get_substitutions", "add_substitution", "remove_substitution", "export_history",
        "log_frontend_error"};
    const auto names = command_names();
    ASSERT_EQ(names.size(), 45u);
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);

    // A single application serves all the names, so each command meets whatever state the earlier
    // ones left. That is enough here, because only "not found" counts as a failure and other
    // errors are accepted.
    testing::CommandFixture fixture;
    ::testing::internal::CaptureStdout();
    for (const std::string_view name : names) {
        // With no arguments every command is served: a reply or an argument failure.
        EXPECT_NE(fixture.call(name, "{}"), "not found") << name;
    }
    (void)::testing::internal::GetCapturedStdout();
}

TEST(Dispatcher, ArgumentsThatAreNoObjectHaveNoKeys) {
    testing::CommandFixture fixture;
    // An array is valid JSON without keys, and the text below is not JSON at all. Both act like an
    // empty object: a required argument is reported as missing, while an optional one counts as
    // absent and the command succeeds.
    EXPECT_EQ(fixture.call("set_theme", "[1]"),
              "error: invalid args `theme` for command `set_theme`: command set_theme missing required key theme");
    EXPECT_EQ(fixture.call("set_backup_cloud_key", "not json"), "null");
}

TEST(Float32Argument, NarrowsToTheNearestFloatAndOverflowsToInfinity) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float max = std::numeric_limits<float>::max();
    EXPECT_EQ(args::narrow_to_f32(0.85), 0.85f);
    // Overflow gives a value and not an argument failure, in keeping with the table row where a
    // gain of 1e300 gets the command's own range message.
    EXPECT_EQ(args::narrow_to_f32(1e300), inf);
    EXPECT_EQ(args::narrow_to_f32(-1e300), -inf);
    // The largest float is 0x1.fffffep127 and the next step would be 2^128. Their midpoint is
    // 0x1.ffffffp127, so this double, the last one below it, still rounds down.
    EXPECT_EQ(args::narrow_to_f32(0x1.fffffefffffffp127), max);  // just below the boundary
    EXPECT_EQ(args::narrow_to_f32(0x1.ffffffp127), inf);         // the tie goes to even: infinity
    // Far below half the smallest subnormal float, which is about 1.4e-45, so it rounds to zero.
    EXPECT_EQ(args::narrow_to_f32(1e-50), 0.0f);
    // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(args::narrow_to_f32(std::nan(""))));
}

}  // namespace
}  // namespace murenta


namespace murenta {
namespace {

// Builds an application without the fixture and registers nothing in its state, so a command that
// needs the settings has to fail by name instead of crashing. The directory lookup fails as well,
// which must not prevent the construction.
TEST(Dispatcher, AMissingPieceOfStateIsNamedWithTheCommand) {
    FakeShell shell;
    PlatformServices services;
    App app(shell, std::move(services), []() -> Result<std::filesystem::path> { return fail("unknown path"); });
    ::testing::internal::CaptureStdout();
    const auto reply = dispatch_command(app, "get_settings", "{}");
    (void)::testing::internal::GetCapturedStdout();
    // The outer level being present means that the command was found; the inner one carries the
    // failure. Reading the error below is valid only when both hold.
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->error(), "state not managed for field `settings` on command `get_settings`");
    // This command needs none of the missing state, so it still succeeds: the lack is reported by
    // the command that uses it and does not disable the others.
    const auto info = dispatch_command(app, "get_app_info", "{}");
    ASSERT_TRUE(info && *info);
}

}  // namespace
}  // namespace murenta
