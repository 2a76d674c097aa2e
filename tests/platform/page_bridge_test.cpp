/*
 * Checks the functions between a page's JSON messages and the shell, as plain calls without a
 * window or a main loop. A message is parsed into a command name, its arguments as JSON text and
 * an optional call number. Shell commands are then matched against a short list of grants, and an
 * address to be opened against a scope of patterns. The outcome goes back to the page in a reply
 * envelope. The tests share no state and can run in any order.
 */
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace murenta {
namespace {

TEST(PageBridge, GrantsOnlyTheThreeShellCommands) {
    EXPECT_EQ(*granted_plugin_command("plugin:event|listen"), PluginCommand::event_listen);
    EXPECT_EQ(*granted_plugin_command("plugin:event|unlisten"), PluginCommand::event_unlisten);
    EXPECT_EQ(*granted_plugin_command("plugin:opener|open_url"), PluginCommand::opener_open_url);
    // Names are matched exactly: a trailing space or a capital letter is enough for a refusal.
    for (const char* refused : {"plugin:window|hide", "plugin:window|set_position", "plugin:global-shortcut|register",
                                "plugin:opener|open_path", "plugin:event|listen ", "plugin:Event|listen"}) {
        auto result = granted_plugin_command(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_NE(result.error().find(refused), std::string::npos) << result.error();
    }
}

TEST(PageBridge, OpenerScopeMatchesWholeAddressCaseSensitively) {
    // The scheme must be in lower case and have something after it, so "https:" alone is refused.
    // A "with" that is null counts as absent, while one that names a program is refused.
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
    // The pattern has to cover the whole text: "a*b" can reach the b in "a/b/c", but "/c" is left
    // over.
    EXPECT_FALSE(glob_matches("a*b", "a/b/c"));
    EXPECT_TRUE(glob_matches("*", ""));
    EXPECT_FALSE(glob_matches("", "x"));
}

TEST(PageBridge, RequestAndReplyEnvelopes) {
    auto request = parse_page_request(R"({"cmd":"get_history","args":{"search":"olá","favoritesOnly":false}})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, "get_history");
    // The arguments are written out again from the parsed value, with their keys sorted, so
    // favoritesOnly now comes before search.
    EXPECT_EQ(request->args_json, R"({"favoritesOnly":false,"search":"olá"})");
    EXPECT_EQ(parse_page_request(R"({"cmd":"get_settings"})")->args_json, "{}");
    EXPECT_EQ(parse_page_request(R"({"cmd":"get_settings","call":12})")->call, 12);
    EXPECT_EQ(parse_page_request(R"({"cmd":"get_settings"})")->call, std::nullopt);
    // A call number given as text is ignored; it does not make the message invalid.
    EXPECT_EQ(parse_page_request(R"({"cmd":"get_settings","call":"12"})")->call, std::nullopt);
    EXPECT_FALSE(parse_page_request("not json"));
    EXPECT_FALSE(parse_page_request(R"({"cmd":1})"));
    // Arguments that are no object reach the commands, which read no keys in them.
    EXPECT_EQ(parse_page_request(R"({"cmd":"x","args":null})")->args_json, "{}");
    EXPECT_EQ(parse_page_request(R"({"cmd":"x","args":[1]})")->args_json, "[1]");
    EXPECT_EQ(parse_page_request(R"({"cmd":"x","args":"light"})")->args_json, R"("light")");

    // The value is already JSON text and is placed in the envelope as it is, while an error
    // becomes a quoted JSON string.
    EXPECT_EQ(reply_envelope(std::string("[1,2]")), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(reply_envelope(fail("já está gravando")), R"({"ok":false,"error":"já está gravando"})");
}

// Nesting beyond the bound is refused before the JSON library (which writes
// values by recursion) sees the message; brackets inside strings are text.
TEST(PageBridge, RefusesDeepNestingBeforeParsing) {
    // Gives a message exactly `levels` deep: nested(127) has 125 brackets inside the two outer
    // objects. It needs at least 2, or the repeat count would wrap round.
    const auto nested = [](int levels) {
        // The envelope and the arguments object are two levels already.
        return R"({"cmd":"get_settings","args":{"a":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') +
               "}}";
    };
    const std::string refused = "malformed command message: nested deeper than 127 levels";
    const std::string brackets(100'000, '[');
    // The scan has to follow escapes to know where a text ends. An escaped quote keeps the text
    // open, so brackets after it do not count; an escaped backslash before a quote lets that quote
    // close it, so the 200 brackets that follow do count.
    const struct {
        const char* name;
        std::string message;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"127 levels", nested(127), nullptr},
        {"128 levels", nested(128), refused.c_str()},
        {"200,000 brackets", nested(100'002), refused.c_str()},
        {"unclosed brackets", R"({"cmd":"x","args":{"a":)" + brackets, refused.c_str()},
        {"brackets in a text", R"({"cmd":"x","args":{"t":")" + brackets + R"("}})", nullptr},
        {"an escaped quote in a text", R"({"cmd":"x","args":{"t":"\"[\\"}})", nullptr},
        {"an escaped quote before brackets", R"({"cmd":"x","args":{"t":"\")" + brackets + R"("}})", nullptr},
        {"a closing quote after a backslash", R"({"cmd":"x","args":{"t":"\\"}})" + std::string(200, '['),
         refused.c_str()},
    };
    for (const auto& c : cases) {
        auto request = parse_page_request(c.message);
        if (c.error) {
            ASSERT_FALSE(request) << c.name;
            // The exact sentence shows that the depth check refused the message, since unclosed
            // brackets would fail in the JSON parser as well.
            EXPECT_EQ(request.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(request) << c.name << ": " << (request ? "" : request.error());
        }
    }
    // A text of 10 MB goes through whole.
    const std::string text(10'000'000, 'x');
    auto request = parse_page_request(R"({"cmd":"copy_to_clipboard","args":{"text":")" + text + R"("}})");
    ASSERT_TRUE(request) << request.error();
    // The nesting bound limits depth and not length, so the long text must come back unshortened.
    EXPECT_EQ(request->args_json, R"({"text":")" + text + R"("})");
}

}  // namespace
}  // namespace murenta
