// History, dictionary and substitution commands over a real database file.
#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "db/db.h"

namespace murenta {
namespace {

std::int64_t insert(testing::CommandFixture& fixture, const std::string& text, float seconds = 1.5f) {
    return fixture.app().state().get<Db>()->lock()->insert_transcription(text, seconds, "pt", "base-q5_1").value();
}

TEST(HistoryCommands, ListSearchFavouriteEditDelete) {
    testing::CommandFixture fixture;
    const auto first = insert(fixture, "olá");
    const auto second = insert(fixture, "a b", 3.0f);
    const std::string all = fixture.call("get_history", R"({"search":null,"favoritesOnly":false})");
    EXPECT_EQ(all.rfind(R"([{"id":)" + std::to_string(second) + R"(,"text":"a b","durationSecs":3.0,"language":"pt",)"
                            R"("model":"base-q5_1","favorite":false,"createdAt":")",
                        0),
              0u)
        << all;
    EXPECT_EQ(fixture.call("get_history", R"({"search":"","favoritesOnly":false})"), all);
    EXPECT_NE(fixture.call("get_history", R"({"search":" ","favoritesOnly":false})").find("a b"), std::string::npos);
    EXPECT_EQ(fixture.call("get_history", R"({"search":" ","favoritesOnly":false})").find("olá"), std::string::npos);

    const std::string id = R"({"id":)" + std::to_string(first) + "}";
    EXPECT_EQ(fixture.call("toggle_favorite", id), "null");
    const std::string favourites = fixture.call("get_history", R"({"favoritesOnly":true})");
    EXPECT_NE(favourites.find(R"("text":"olá","durationSecs":1.5,"language":"pt","model":"base-q5_1","favorite":true)"),
              std::string::npos)
        << favourites;
    EXPECT_EQ(favourites.find("a b"), std::string::npos);
    EXPECT_EQ(fixture.call("toggle_favorite", id), "null");
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":true})"), "[]");
    EXPECT_EQ(fixture.call("toggle_favorite", R"({"id":999})"), "null");
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":true})"), "[]");

    EXPECT_EQ(fixture.call("update_history_text", R"({"id":)" + std::to_string(first) + R"(,"text":"  x  "})"), "null");
    EXPECT_NE(fixture.call("get_history", R"({"favoritesOnly":false})").find(R"("text":"  x  ")"), std::string::npos);
    EXPECT_EQ(fixture.call("update_history_text", R"({"id":)" + std::to_string(first) + R"(,"text":""})"), "null");
    EXPECT_NE(fixture.call("get_history", R"({"favoritesOnly":false})").find(R"("text":"")"), std::string::npos);

    EXPECT_EQ(fixture.call("delete_history_entry", id), "null");
    EXPECT_EQ(fixture.call("delete_history_entry", R"({"id":12345})"), "null");
    EXPECT_EQ(fixture.call("get_history", R"({"favoritesOnly":false})").find("\"id\":" + std::to_string(first) + ","),
              std::string::npos);
    EXPECT_EQ(fixture.call("get_stats"), R"({"todayCount":1,"todayWords":2,"todaySeconds":3.0})");
}

TEST(DictionaryCommands, TrimOnAddAndCompareExactlyOnRemove) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":" \u00a0 "})"), "error: palavra vazia");
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"  Murenta\n"})"), "null");
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"Murenta"})"), "null");
    EXPECT_EQ(fixture.call("add_dictionary_word", R"({"word":"ação"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["Murenta","ação"])");
    EXPECT_EQ(fixture.call("remove_dictionary_word", R"({"word":" Murenta"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["Murenta","ação"])");
    EXPECT_EQ(fixture.call("remove_dictionary_word", R"({"word":"Murenta"})"), "null");
    EXPECT_EQ(fixture.call("get_dictionary"), R"(["ação"])");
}

TEST(SubstitutionCommands, BothFieldsNeededAndTheFirstPairStays) {
    testing::CommandFixture fixture;
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"vc","to":"  "})"), "error: preencha os dois campos");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"","to":"x"})"), "error: preencha os dois campos");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":" vc ","to":" você "})"), "null");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"vc","to":"vocês"})"), "null");
    EXPECT_EQ(fixture.call("add_substitution", R"({"from":"\"q\"","to":"\\"})"), "null");
    EXPECT_EQ(fixture.call("get_substitutions"), R"([{"from":"vc","to":"você"},{"from":"\"q\"","to":"\\"}])");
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
    EXPECT_EQ(fixture.clipboard().text(), " ação\n");
    fixture.clipboard().failure = "o clipboard está ocupado";
    EXPECT_EQ(fixture.call("copy_to_clipboard", R"({"text":"x"})"), "error: o clipboard está ocupado");
}

}  // namespace
}  // namespace murenta
