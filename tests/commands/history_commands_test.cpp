// History, dictionary and substitution commands over a real database file.
#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "db/db.h"

namespace murenta {
namespace {

// Runs the history, dictionary, substitution and clipboard commands with JSON arguments and
// compares the reply text itself. History rows are inserted straight through the app's Db, and the
// helper hands back each new id for building later arguments. Changes made by a command are then
// observed through a second command such as get_history, because most of the changing commands
// answer just "null", even when no row has the given id. The database lock is taken for a single
// statement, so the command that follows can have it.
std::int64_t insert(testing::CommandFixture& fixture, const std::string& text, float seconds = 1.5f) {
    return fixture.app().state().get<Db>()->lock()->insert_transcription(text, seconds, "pt", "base-q5_1").value();
}

TEST(HistoryCommands, ListSearchFavouriteEditDelete) {
    testing::CommandFixture fixture;
    const auto first = insert(fixture, "olá");
    const auto second = insert(fixture, "a b", 3.0f);
    const std::string all = fixture.call("get_history", R"({"search":null,"favoritesOnly":false})");
    // Searching backwards from position 0 for 0 is a starts-with test. The expected prefix ends
    // before the creation time, which depends on the clock.
    EXPECT_EQ(all.rfind(R"([{"id":)" + std::to_string(second) + R"(,"text":"a b","durationSecs":3.0,"language":"pt",)"
                            R"("model":"base-q5_1","favorite":false,"createdAt":")",
                        0),
              0u)
        << all;
    // An empty search filters nothing, the same as null.
    EXPECT_EQ(fixture.call("get_history", R"({"search":"","favoritesOnly":false})"), all);
    // A single space is a real search and is not trimmed away: it finds "a b" but not "olá".
    EXPECT_NE(fixture.call("get_history", R"({"search":" ","favoritesOnly":false})").find("a b"), std::string::npos);
    EXPECT_EQ(fixture.call("get_history", R"({"search":" ","favoritesOnly":false})").find("olá"), std::string::npos);

    const std::string id = R"({"id":)" + std::to_string(first) + "}";
    EXPECT_EQ(fixture.call("toggle_favorite", id), "null");
    // The search key may be left out altogether.
    const std::string favourites = fixture.call("get_history", R"({"favoritesOnly":true})");
    EXPECT_NE(favourites.find(R"("text":"olá","durationSecs":1.5,"language":"pt","model":"base-q5_1","favorite":true)"),
              std::string::npos)
        << favourites;
    EXPECT_EQ(favourites.find("a b"), std::string::npos);
    EXPECT_EQ(fixture.call("toggle_favorite", id), "null");
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":true})"), "[]");
    // An unknown id is no error, and the next line shows that it marks nothing.
    EXPECT_EQ(fixture.call("toggle_favorite", R"({"id":999})"), "null");
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":true})"), "[]");

    // Edited text is stored as given: outer spaces are kept, and an empty text is accepted too.
    EXPECT_EQ(fixture.call("update_history_text", R"({"id":)" + std::to_string(first) + R"(,"text":"  x  "})"), "null");
    EXPECT_NE(fixture.call("get_history", R"({"favoritesOnly":false})").find(R"("text":"  x  ")"), std::string::npos);
    EXPECT_EQ(fixture.call("update_history_text", R"({"id":)" + std::to_string(first) + R"(,"text":""})"), "null");
    EXPECT_NE(fixture.call("get_history", R"({"favoritesOnly":false})").find(R"("text":"")"), std::string::npos);

    EXPECT_EQ(fixture.call("delete_history_entry", id), "null");
    EXPECT_EQ(fixture.call("delete_history_entry", R"({"id":12345})"), "null");
    // The comma ends the number, so id 1 would not be found inside id 10.
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":false})").find("\"id\":" + std::to_string(first) + ","),
              std::string::npos);
    // Only "a b" is left: two words and 3.0 seconds. The deleted entry no longer counts.
    EXPECT_EQ(fixture.call("get_stats"), R"({"todayCount":1,"todayWords":2,"todaySeconds":3.0})");
}

// The page reads a long history in windows: each a slice of the same list,
// newest first, under the same filters, and the count of the whole list.
TEST(HistoryCommands, WindowsOfTheListAndItsCount) {
    testing::CommandFixture fixture;
    std::vector<std::int64_t> ids;
    // Odd numbers get "Claro " and even ones "escuro ", so three rows match a search for claro and
    // four do not.
    for (int i = 0; i < 7; ++i) ids.push_back(insert(fixture, (i % 2 ? "Claro " : "escuro ") + std::to_string(i)));
    // Pulls the ids out of a reply in order. The key with its quotes and colon is five characters
    // long, and the number parse stops at the comma after the digits.
    const auto ids_of = [](const std::string& reply) {
        std::vector<std::int64_t> found;
        for (auto at = reply.find("\"id\":"); at != std::string::npos; at = reply.find("\"id\":", at + 1))
            found.push_back(std::stoll(reply.substr(at + 5)));
        return found;
    };
    // Works out the expected window from the inserted ids: newest first, then the filter, then the
    // offset, then the limit. For offset 1, limit 2 and odd rows only, rows 5, 3, 1 become 3, 1.
    const auto newest = [&](std::size_t from, std::size_t n, bool odd_only) {
        std::vector<std::int64_t> expected;
        // Taking the parity from the distance to the first id relies on the ids being consecutive.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (!odd_only || (*it - ids.front()) % 2 == 1) expected.push_back(*it);
        // Capped at the size, so an offset past the end leaves an empty list instead of erasing
        // beyond it.
        expected.erase(expected.begin(), expected.begin() + static_cast<long>(std::min(from, expected.size())));
        if (expected.size() > n) expected.resize(n);
        return expected;
    };
    struct Case {
        const char* args;
        std::vector<std::int64_t> ids;
    };
    // Covers a full page, a short last page, an offset past the end, and windows over a filtered
    // list. A limit of -1 acts like none, and CLARO finds "Claro", so the search ignores case
    // here.
    const Case cases[] = {
        {R"({"favoritesOnly":false,"limit":3})", newest(0, 3, false)},
        {R"({"favoritesOnly":false,"offset":3,"limit":3})", newest(3, 3, false)},
        {R"({"favoritesOnly":false,"offset":6,"limit":3})", newest(6, 3, false)},
        {R"({"favoritesOnly":false,"offset":9,"limit":3})", {}},
        {R"({"favoritesOnly":false,"offset":2})", newest(0, 7, false)},  // no limit: the whole list
        {R"({"search":"claro ","favoritesOnly":false,"offset":1,"limit":2})", newest(1, 2, true)},
        {R"({"search":"CLARO","favoritesOnly":false,"limit":-1})", newest(0, 7, true)},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(fixture.call("get_history", c.args)), c.ids) << c.args;
    // A window holds the entries exactly as the whole list does.
    const std::string whole = fixture.call("get_history", R"({"favoritesOnly":false})");
    const std::string window = fixture.call("get_history", R"({"favoritesOnly":false,"offset":0,"limit":2})");
    // Both closing characters are dropped before comparing: the window ends in a bracket where the
    // whole list goes on with a comma.
    EXPECT_EQ(whole.substr(0, window.size() - 1), window.substr(0, window.size() - 1));

    EXPECT_EQ(fixture.call("count_history", R"({"favoritesOnly":false})"), "7");
    EXPECT_EQ(fixture.call("count_history", R"({"search":"claro ","favoritesOnly":false})"), "3");
    // No text contains a percent sign, yet all seven rows count: it acts as a wildcard in the
    // search.
    EXPECT_EQ(fixture.call("count_history", R"({"search":"%","favoritesOnly":false})"), "7");
    EXPECT_EQ(fixture.call("toggle_favorite", R"({"id":)" + std::to_string(ids[1]) + "}"), "null");
    EXPECT_EQ(fixture.call("count_history", R"({"favoritesOnly":true})"), "1");
    // The filters combine: the only favourite is "Claro 1", so a search for escuro among
    // favourites finds nothing.
    EXPECT_EQ(fixture.call("count_history", R"({"search":"escuro","favoritesOnly":true})"), "0");
    EXPECT_EQ(ids_of(fixture.call("get_history", R"({"search":"claro","favoritesOnly":true,"limit":50})")),
              std::vector<std::int64_t>{ids[1]});
}

TEST(DictionaryCommands, TrimOnAddAndCompareExactlyOnRemove) {
    testing::CommandFixture fixture;
    // The no-break space is trimmed like an ordinary one, so nothing is left of the word. The
    // escape is decoded by the JSON parser, not by the raw literal.
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":" \u00a0 "})"), "error: palavra vazia");
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"  Murenta\n"})"), "null");
    // Adding the same word again succeeds, but the list below still holds it once.
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"Murenta"})"), "null");
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"ação"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["Murenta","ação"])");
    // Removal does not trim, so the leading space matches no word and the list stays as it was,
    // still with a "null" reply.
    EXPECT_EQ(fixture.call("remove_dictionary_word", R"({"word":" Murenta"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["Murenta","ação"])");
    EXPECT_EQ(fixture.call("remove_dictionary_word", R"({"word":"Murenta"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["ação"])");
}

TEST(SubstitutionCommands, BothFieldsNeededAndTheFirstPairStays) {
    testing::CommandFixture fixture;
    // Blank counts as empty: both fields are trimmed before the check.
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"vc","to":"  "})"), "error: preencha os dois campos");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"","to":"x"})"), "error: preencha os dois campos");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":" vc ","to":" você "})"), "null");
    // The reply is "null" although "vc" already has a pair. The list below keeps "você" and drops
    // "vocês".
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"vc","to":"vocês"})"), "null");
    // A quote and a backslash must survive being decoded, stored and encoded again.
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"\"q\"","to":"\\"})"), "null");
    EXPECT_EQ(fixture.call("get_substitutions"), R"([{"from":"vc","to":"você"},{"from":"\"q\"","to":"\\"}])");
    // As with the dictionary, removal compares exactly, so only the next call takes the pair out.
    EXPECT_EQ(fixture.call("remove_substitution", R"({"from":" vc"})"), "null");
    EXPECT_EQ(fixture.call("remove_substitution", R"({"from":"vc"})"), "null");
    EXPECT_EQ(fixture.call("get_substitutions"), R"([{"from":"\"q\"","to":"\\"}])");
}

}  // namespace
}  // namespace murenta

namespace murenta {
namespace {

TEST(CopyToClipboard, PutsTheTextOrPassesTheFailureOn) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("copy_to_clipboard", R"({"text":" ação\n"})"), "null");
    // The text arrives untrimmed, with the JSON escape turned into a real line break.
    EXPECT_EQ(fixture.clipboard().text(), " ação\n");
    fixture.clipboard().failure = "o clipboard está ocupado";
    EXPECT_EQ(fixture.call("copy_to_clipboard", R"({"text":"x"})"), "error: o clipboard está ocupado");
}

}  // namespace
}  // namespace murenta
