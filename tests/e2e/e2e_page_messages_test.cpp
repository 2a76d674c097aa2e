// Messages that the bridge would never send, posted into the real program's
// page by hand: a command whose reply comes later needs a whole call number,
// and one refused for the lack of it has changed nothing.

#include "e2e/end_to_end.h"

namespace murenta::e2e {
namespace {

struct StoredState {
    std::vector<std::string> texts;
    int favorites = 0;
    int dictionary_words = 0;
    int substitutions = 0;
    bool operator==(const StoredState&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const StoredState& state) {
        out << "{texts:";
        for (const auto& text : state.texts) out << " [" << text << "]";
        return out << ", favorites: " << state.favorites << ", words: " << state.dictionary_words
                   << ", substitutions: " << state.substitutions << "}";
    }
};

StoredState stored_state(const fs::path& database) {
    StoredState state;
    for (const auto& row : history_rows(database)) state.texts.push_back(row.text);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return state;
    sqlite3_busy_timeout(db, 2000);
    const auto count = [db](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        int value = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
        return value;
    };
    state.favorites = count("SELECT count(*) FROM transcriptions WHERE favorite = 1");
    state.dictionary_words = count("SELECT count(*) FROM dictionary");
    state.substitutions = count("SELECT count(*) FROM substitutions");
    sqlite3_close(db);
    return state;
}

TEST_F(EndToEnd, ALaterReplyWithoutACallNumberIsRefusedAndNothingIsDone) {
    const UserHome home = make_home(desktop(), "page-messages");
    install_model(home);
    write_onboarded_settings(home);
    const fs::path database = home.data_dir() / "murenta.db";
    fill_history(database, 3);
    const StoredState before = stored_state(database);

    Program program(desktop(), home);
    auto& page = program.page("main");
    const json replies = page.evaluate(R"JS((async () => {
        const channel = window.webkit.messageHandlers.murenta;
        const messages = [
            {cmd: "delete_history_entry", args: {id: 1}},
            {cmd: "toggle_favorite", args: {id: 2}, call: "7"},
            {cmd: "update_history_text", args: {id: 3, text: "trocado"}, call: 1.5},
            {cmd: "add_dictionary_word", args: {word: "Murenta"}, call: null},
            {cmd: "add_substitution", args: {from: "att", to: "Atenciosamente"}},
        ];
        const replies = [];
        for (const message of messages) replies.push(JSON.parse(await channel.postMessage(JSON.stringify(message))));
        return replies;
    })())JS");
    ASSERT_EQ(replies.size(), 5u) << replies.dump();
    for (const auto& reply : replies)
        EXPECT_EQ(reply,
                  json::parse(R"({"ok":false,"error":"malformed command message: no call number for a later reply"})"))
            << replies.dump();
    // A call of the same lane, asked after them, answers after anything they
    // had queued.
    const json count = page.invoke("count_history", {{"favoritesOnly", false}});
    EXPECT_EQ(count, json::parse(R"({"ok":true,"value":3})")) << count.dump();
    EXPECT_EQ(stored_state(database), before);
    // The bridge's own calls still do their work.
    EXPECT_EQ(page.invoke("toggle_favorite", {{"id", 2}})["ok"], true);
    EXPECT_EQ(stored_state(database).favorites, before.favorites + 1);
}

// The page's calls after a reload wait for none of the searches that the
// page before it left queued: their replies could reach nobody. Prints the
// figure beside the same calls with nothing queued, in the same minutes.
TEST_F(EndToEnd, SearchesLeftQueuedByAReloadedPageHoldUpNoCallOfTheNewOne) {
    const UserHome home = make_home(desktop(), "page-messages-reload");
    install_model(home);
    write_onboarded_settings(home);
    const fs::path database = home.data_dir() / "murenta.db";
    fill_history(database, 1'000'000);

    Program program(desktop(), home);
    auto& page = program.page("main");
    // Polled rather than awaited: the inspector cannot await a promise of a
    // document that replaced the one it first saw.
    const auto hundred_calls = [&page, this] {
        page.evaluate(R"JS((() => {
            window.__hundredCalls = null;
            (async () => {
                const began = performance.now();
                for (let n = 0; n < 100; ++n) {
                    const count = await window.__MURENTA__.invoke("count_history", {favoritesOnly: false});
                    if (count !== 1000000) throw new Error("count " + count);
                }
                window.__hundredCalls = performance.now() - began;
            })().catch((e) => { window.__hundredCalls = String(e); });
            return true;
        })())JS");
        json took;
        EXPECT_TRUE(wait_until(
            [&] {
                took = page.evaluate("window.__hundredCalls");
                return !took.is_null();
            },
            600s));
        EXPECT_TRUE(took.is_number()) << took.dump();
        return took.is_number() ? took.get<double>() : -1.0;
    };
    const double bare_ms = hundred_calls();

    // Sixty searches that no entry matches read every row; the page goes
    // while they wait their turn.
    // The reload may come before the inspector has its answer.
    try {
        page.evaluate(R"JS((() => {
        window.__leftPage = true;
        for (let n = 0; n < 60; ++n)
            window.__MURENTA__.invoke("get_history", {search: "nada assim " + n, favoritesOnly: false, offset: 0, limit: 50});
        setTimeout(() => location.reload(), 0);
        return true;
    })())JS");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                return page
                    .evaluate(
                        "!window.__leftPage && document.readyState === "
                        "'complete' && !!window.__MURENTA__")
                    .get<bool>();
            } catch (const std::exception&) {
                return false;  // between the two documents
            }
        },
        60s));
    const double after_reload_ms = hundred_calls();
    figure(
        "100 calls of a page just reloaded behind 60 queued searches of "
        "1,000,000 entries: " +
        std::to_string(static_cast<long long>(after_reload_ms)) +
        " ms (the same calls with nothing queued: " + std::to_string(static_cast<long long>(bare_ms)) + " ms)");
}

}  // namespace
}  // namespace murenta::e2e
