// What crosses between a page and the host, as pure functions: the script
// that gives a page its bridge, the request and reply envelopes, and the
// permission rules for the shell's own plugin commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murenta {

// The user script injected at document start into the top frame of a window:
// defines window.__MURENTA__ {label, invoke, listen}, the event delivery
// entry window.__MURENTA_DELIVER__(event, payload) and the entry of replies
// that come later, window.__MURENTA_REPLY__(call, text); and posts to
// bridge_drawn_handler_name once the page has first drawn.
std::string bridge_user_script(std::string_view window_label);

// The name under which the bridge posts its messages.
inline constexpr std::string_view bridge_handler_name = "murenta";

// The name under which the bridge pulls the parts of a long reply: it posts
// the reply's id and receives the next part's text (null once none is left).
inline constexpr std::string_view bridge_part_handler_name = "murentaPart";

// The name under which the bridge tells, once, that its page has drawn:
// a script's first change to the body after the document was parsed.
inline constexpr std::string_view bridge_drawn_handler_name = "murentaDrawn";

// What a long reply's message answers in its place: {"parts":N,"id":K}. The
// bridge joins the N parts it pulls into the envelope and reads that.
std::string reply_parts_header(long long id, std::size_t parts);

struct PageRequest {
    std::string command;
    std::string args_json;  // the arguments' JSON text as sent; "{}" when the page sent none or null
    // The page's number for this call, under which a later reply reaches it.
    std::optional<long long> call;
};

// Parses {"cmd": "...", "args": {...}, "call": N} as the bridge sends it.
Result<PageRequest> parse_page_request(std::string_view message);

// What a message's own reply says when the command answers later: the reply
// then comes through __MURENTA_REPLY__ under the call's number.
std::string_view later_reply_header();

// The reply the bridge turns into a resolved value or a rejection with the
// plain sentence: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(const Result<std::string>& reply);

// The refusal of a listener's registration without an event name or handler
// id: the shell's, and the bridge's own for a name that is not text.
inline constexpr std::string_view listen_arguments_refusal =
    "invalid args for command listen: expected an event name and a handler id";

// The three shell commands the pages use; every other plugin key is refused.
enum class PluginCommand { event_listen, event_unlisten, opener_open_url };

inline bool is_plugin_key(std::string_view command) { return command.starts_with("plugin:"); }

// The plugin command a key names, or the refusal that names the key.
Result<PluginCommand> granted_plugin_command(std::string_view key);

// Whole-text glob: '*' matches any run of characters, slashes included;
// everything else compares byte for byte, case-sensitively.
bool glob_matches(std::string_view pattern, std::string_view text);

// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

// The arguments of plugin:opener|open_url: the address when the scope admits
// it and no program is named in `with`; otherwise the refusal naming it.
Result<std::string> checked_open_url_argument(const std::string& args_json);

}  // namespace murenta
