#include "platform/page_bridge.h"

#include <gtest/gtest.h>

namespace murenta {
namespace {

TEST(PageBridge, GrantsOnlyTheThreeShellCommands) {
    EXPECT_EQ(*granted_plugin_command("plugin:event|listen"), PluginCommand::event_listen);
    EXPECT_EQ(*granted_plugin_command("plugin:event|unlisten"), PluginCommand::event_unlisten);
    EXPECT_EQ(*granted_plugin_command("plugin:opener|open_url"), PluginCommand::opener_open_url);
    for (const char* refused : {"plugin:window|hide", "plugin:window|set_position", "plugin:global-shortcut|register",
                                "plugin:opener|open_path", "plugin:event|listen ", "plugin:Event|listen"}) {
        auto result = granted_plugin_command(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_NE(result.error().find(refused), std::string::npos) << result.error();
    }
}

TEST(PageBridge, OpenerScopeMatchesWholeAddressCaseSensitively) {
    const struct {
        const char* args;
        bool allowed;
    } cases[] = {
        {R"({"url":"https://murenta.app/ajuda"})", true},
        {R"({"url":"http://localhost:1420/"})", true},
        {R"({"url":"mailto:ola@example.com"})", true},
        {R"({"url":"tel:+5511999999999"})", true},
        {R"({"url":"HTTPS://murenta.app/"})", false},
        {R"({"url":"file:///etc/passwd"})", false},
        {R"x({"url":"javascript:alert(1)"})x", false},
        {R"({"url":"https:"})", false},
        {R"({"url":"https://murenta.app/","with":"firefox"})", false},
        {R"({"url":"https://murenta.app/","with":null})", true},
        {R"({"url":42})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        auto result = checked_open_url_argument(c.args);
        EXPECT_EQ(result.ok(), c.allowed) << c.args;
    }
    auto refused = checked_open_url_argument(R"({"url":"ftp://example.com/x"})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("ftp://example.com/x"), std::string::npos);
}

TEST(PageBridge, GlobStarSpansSlashes) {
    EXPECT_TRUE(glob_matches("a*", "a/b/c"));
    EXPECT_TRUE(glob_matches("*c", "a/b/c"));
    EXPECT_TRUE(glob_matches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(glob_matches("a*b", "a/b/c"));
    EXPECT_TRUE(glob_matches("*", ""));
    EXPECT_FALSE(glob_matches("", "x"));
}

TEST(PageBridge, RequestAndReplyEnvelopes) {
    auto request = parse_page_request(R"({"cmd":"get_history","args":{"search":"olá","favoritesOnly":false}})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, "get_history");
    EXPECT_EQ(request->args_json, R"({"favoritesOnly":false,"search":"olá"})");
    EXPECT_EQ(parse_page_request(R"({"cmd":"get_settings"})")->args_json, "{}");
    EXPECT_FALSE(parse_page_request("not json"));
    EXPECT_FALSE(parse_page_request(R"({"cmd":1})"));
    EXPECT_FALSE(parse_page_request(R"({"cmd":"x","args":[1]})"));

    EXPECT_EQ(reply_envelope(std::string("[1,2]")), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(reply_envelope(fail("já está gravando")), R"({"ok":false,"error":"já está gravando"})");
}

}  // namespace
}  // namespace murenta
