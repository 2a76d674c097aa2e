// The cloud key commands and the key ids.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/shared_state.h"
#include "commands/cloud_key_id.h"
#include "commands/command_fixture.h"
#include "settings/settings.h"

namespace murenta {
namespace {

// Checks the cloud key commands by sending JSON arguments through the fixture and comparing the
// reply text and the stored settings, along with the functions that make key ids. Replies hide the
// API key, so what was really saved is read from the shared Settings state. add_key splices its
// values into the JSON as they are, so callers pass strings with their quotes. A refused command
// replies with text that starts with "error: ".
std::string add_key(testing::CommandFixture& fixture, const std::string& label, const std::string& provider,
                    const std::string& api_key, const std::string& base_url = R"("https://x")", const std::string& model = R"("m")") {
    std::string args = R"({"label":)" + label + R"(,"provider":)" + provider + R"(,"apiKey":)" + api_key +
                       R"(,"baseUrl":)" + base_url + R"(,"model":)" + model + "}";
    return fixture.call("add_cloud_key", args);
}

// Returns a copy made while the lock is held; the lock ends with the statement. The copy does not
// follow later commands, so tests fetch it again after each change.
Settings stored(testing::CommandFixture& fixture) { return *fixture.app().state().get<Settings>()->lock(); }

TEST(CloudKeyId, IsTheUnixMillisecondsInSixteenHexDigits) {
    using namespace std::chrono;
    const sys_days new_year{year{2024} / January / 1};
    EXPECT_EQ(unix_millis(new_year), 1'704'067'200'000u);
    // 1,704,067,200,000 is 18cc251f400 in hex, eleven digits, padded with five zeros to sixteen
    // after the "k".
    EXPECT_EQ(cloud_key_id(unix_millis(new_year)), "k0000018cc251f400");
    // Times before 1970 give 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(unix_millis(system_clock::time_point{} - milliseconds(5)), 0u);
    EXPECT_EQ(cloud_key_id(0), "k0000000000000000");
    // Part milliseconds are cut off, not rounded: 1.999999 ms counts as 1.
    EXPECT_EQ(unix_millis(new_year + nanoseconds(1'999'999)), 1'704'067'200'001u);
}

TEST(CloudKeyId, MovesOnWhileAStoredKeyHasTheId) {
    std::vector<CloudKey> keys(2);
    keys[0].id = cloud_key_id(10);
    keys[1].id = cloud_key_id(11);
    EXPECT_EQ(unique_cloud_key_id(9, keys), cloud_key_id(9));
    // 10 and 11 are both taken, so the search goes on to 12; a free id such as 9 is used
    // unchanged.
    EXPECT_EQ(unique_cloud_key_id(10, keys), cloud_key_id(12));
    EXPECT_EQ(unique_cloud_key_id(11, keys), cloud_key_id(12));
}

TEST(AddCloudKey, TheFirstKeyBecomesActiveAndTheReplyHidesTheKey) {
    testing::CommandFixture fixture;
    const std::string first = add_key(fixture, R"("  Minha  ")", R"("OpenAI")", R"("  sk-1 ")", R"(" https://a/v1 ")",
                                      R"(" whisper-1 ")");
    // The raw strings need their own delimiter because the pattern itself contains a parenthesis
    // followed by a quote. The whole reply must match, so an extra or reordered field fails.
    const std::regex form(R"re(\{"id":"(k[0-9a-f]{16})","label":"Minha","provider":"openai","apiKey":"",)re"
                          R"re("baseUrl":"https://a/v1","model":"whisper-1","lastError":"","healthy":true\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(first, match, form)) << first;
    const std::string first_id = match[1];

    Settings settings = stored(fixture);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 1u);
    // The reply shows an empty apiKey, while the settings hold the trimmed key.
    EXPECT_EQ(settings.cloud_stt.keys[0].api_key, "sk-1");
    EXPECT_EQ(settings.cloud_stt.active_key_id, first_id);

    // Many adds within a few milliseconds: every id is its own.
    for (int i = 0; i < 20; ++i) add_key(fixture, R"("")", R"("google")", R"("sk")");
    settings = stored(fixture);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 21u);
    std::set<std::string> ids;
    for (const CloudKey& key : settings.cloud_stt.keys) ids.insert(key.id);
    EXPECT_EQ(ids.size(), 21u);
    // Later adds leave the active key alone and set no backup.
    EXPECT_EQ(settings.cloud_stt.active_key_id, first_id);
    EXPECT_FALSE(settings.cloud_stt.backup_key_id);
    // An empty label is replaced by the provider.
    EXPECT_EQ(settings.cloud_stt.keys[1].label, "google");

    const std::string listed = fixture.call("get_cloud_stt");
    EXPECT_EQ(listed.find("sk-1"), std::string::npos);
    EXPECT_EQ(listed.find(R"("apiKey":"s)"), std::string::npos);
    ::testing::internal::CaptureStdout();
    const std::string everything = fixture.call("get_settings");
    (void)::testing::internal::GetCapturedStdout();
    // Searches the entire settings reply, so no field name or other value in it may contain "sk"
    // either.
    EXPECT_EQ(everything.find("sk"), std::string::npos);
    EXPECT_NE(everything.find(R"("apiKey":"")"), std::string::npos);
}

TEST(AddCloudKey, TrimsAndLowerCasesAsTheFieldsAsk) {
    testing::CommandFixture fixture;
    // The JSON escapes decode to a tab and a no-break space, so trimming covers Unicode blanks and
    // leaves nothing.
    EXPECT_EQ(add_key(fixture, R"("a")", R"("openai")", R"(" \t\u00a0 ")"), "error: a chave de API não pode ser vazia");
    EXPECT_EQ(add_key(fixture, R"("a")", R"("openai")", R"("")"), "error: a chave de API não pode ser vazia");
    EXPECT_TRUE(stored(fixture).cloud_stt.keys.empty());

    // rfind from position 0 can match only at the start, so this asks whether the reply is an
    // object and not an error.
    ASSERT_NE(add_key(fixture, R"("  ")", R"(" ÁGUA İ ")", R"("k")", R"("")", R"("")").rfind("{", 0), std::string::npos);
    const CloudKey key = stored(fixture).cloud_stt.keys.at(0);
    EXPECT_EQ(key.label, " ÁGUA İ ");       // the provider as received
    EXPECT_EQ(key.provider, " água i\u0307 ");  // full lower-case mapping, blanks kept
    EXPECT_EQ(key.base_url, "");
    EXPECT_EQ(key.model, "");
}

TEST(RemoveCloudKey, MovesTheActiveKeyOnAndDropsTheBackup) {
    testing::CommandFixture fixture;
    {
        // The block releases the lock before the commands and stored() need it.
        auto settings = fixture.app().state().get<Settings>()->lock();
        for (const char* id : {"A", "B", "C"}) {
            CloudKey key;
            key.id = id;
            settings->cloud_stt.keys.push_back(key);
        }
        settings->cloud_stt.active_key_id = "A";
        settings->cloud_stt.backup_key_id = "B";
    }
    EXPECT_EQ(fixture.call("remove_cloud_key", R"({"id":"A"})"), "null");
    Settings settings = stored(fixture);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 2u);
    EXPECT_EQ(settings.cloud_stt.keys[0].id, "B");
    // Removing the active key passes its role to the first key left. B keeps its backup role as
    // well, so one key may hold both.
    EXPECT_EQ(settings.cloud_stt.active_key_id, "B");
    EXPECT_EQ(settings.cloud_stt.backup_key_id, "B");

    EXPECT_EQ(fixture.call("remove_cloud_key", R"({"id":"B"})"), "null");
    settings = stored(fixture);
    EXPECT_EQ(settings.cloud_stt.active_key_id, "C");
    // B was active and backup: the active role moves to C, while the backup is cleared, not
    // reassigned.
    EXPECT_FALSE(settings.cloud_stt.backup_key_id);

    // With the file deleted first, its return proves that removing an unknown id still saves the
    // settings.
    std::filesystem::remove(fixture.data_dir() / "settings.json");
    EXPECT_EQ(fixture.call("remove_cloud_key", R"({"id":"nobody"})"), "null");
    EXPECT_TRUE(std::filesystem::exists(fixture.data_dir() / "settings.json"));
    EXPECT_EQ(fixture.call("remove_cloud_key", R"({"id":"C"})"), "null");
    settings = stored(fixture);
    EXPECT_TRUE(settings.cloud_stt.keys.empty());
    EXPECT_FALSE(settings.cloud_stt.active_key_id);
}

TEST(ActiveAndBackupKeys, FollowTheirRules) {
    testing::CommandFixture fixture;
    {
        auto settings = fixture.app().state().get<Settings>()->lock();
        for (const char* id : {"A", "B"}) {
            CloudKey key;
            key.id = id;
            settings->cloud_stt.keys.push_back(key);
        }
        settings->cloud_stt.active_key_id = "A";
    }
    EXPECT_EQ(fixture.call("set_backup_cloud_key", R"({"id":"A"})"),
              "error: a chave em uso não pode ser a mesma do backup");
    EXPECT_EQ(fixture.call("set_backup_cloud_key", R"({"id":"Z"})"), "error: chave não encontrada");
    EXPECT_EQ(fixture.call("set_backup_cloud_key", R"({"id":"B"})"), "null");
    EXPECT_EQ(fixture.call("set_active_cloud_key", R"({"id":"B"})"), "null");  // may equal the backup
    // Ids are compared by exact case. The refused call leaves B active, as the next check shows.
    EXPECT_EQ(fixture.call("set_active_cloud_key", R"({"id":"b"})"), "error: chave não encontrada");
    Settings settings = stored(fixture);
    EXPECT_EQ(settings.cloud_stt.active_key_id, "B");
    EXPECT_EQ(settings.cloud_stt.backup_key_id, "B");
    // A null id clears the backup.
    EXPECT_EQ(fixture.call("set_backup_cloud_key", R"({"id":null})"), "null");
    EXPECT_FALSE(stored(fixture).cloud_stt.backup_key_id);
    EXPECT_EQ(fixture.call("set_cloud_stt_enabled", R"({"enabled":true})"), "null");
    // Position 0 makes this a prefix check: enabled is now true and A is still the first key.
    EXPECT_EQ(fixture.call("get_cloud_stt").rfind(R"({"enabled":true,"keys":[{"id":"A")", 0), 0u);
}

}  // namespace
}  // namespace murenta
