/*
 * Carries commands between a page and the host: it builds the script that runs in the page, and
 * reads, answers and filters what that script sends. The script's `invoke` posts a JSON message
 * with `cmd`, `args` and `call`, which `parse_page_request` turns into a `PageRequest`. The answer
 * goes back as an envelope that `invoke` unwraps into a value or a thrown error; slow and long
 * replies first send a small header instead. The script holds its pending calls and listeners in
 * its closure, while the C++ functions keep no state between calls.
 */
#include "platform/page_bridge.h"

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace murenta {

std::string bridge_user_script(std::string_view window_label) {
    // The page reaches the host only through this closure; the handler is
    // captured before any page script runs, so a page cannot swap it.
    std::string script = "(() => {\n  const label = ";
    // A JSON string is also a JavaScript string literal, so the label can stand directly after the
    // `=`.
    script += json_string(window_label);
    script += ";\n  const listenRefusal = ";
    script += json_string(listen_arguments_refusal);
    // The leading semicolon closes the `listenRefusal` statement. In `invoke`, the call enters
    // `waiting` before the message is posted, so a late reply that arrives ahead of its `later`
    // header still finds its promise. Without the message channel the script returns early and
    // defines none of the `__MURENTA__` globals.
    script += R"JS(;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murenta;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const partChannel = window.webkit.messageHandlers.murentaPart;
  const pull = partChannel ? partChannel.postMessage.bind(partChannel) : null;
  const listeners = new Map();
  // Calls whose reply comes later, by call number: a reply that takes longer
  // than the host's message handler comes through __MURENTA_REPLY__.
  const waiting = new Map();
  let nextId = 1;
  let nextCall = 1;
  // A long reply comes as a header; its parts, pulled in order, make the envelope.
  const whole = async (reply) => {
    if (reply.parts === undefined) return reply;
    if (!pull) throw "resposta longa sem canal de partes";
    const parts = [];
    for (let i = 0; i < reply.parts; ++i) {
      const part = await pull(reply.id);
      if (typeof part !== "string") throw "parte da resposta perdida";
      parts.push(part);
    }
    return JSON.parse(parts.join(""));
  };
  const invoke = (cmd, args) => {
    const call = nextCall++;
    const later = new Promise((resolve) => waiting.set(call, resolve));
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, call });
    return post(message).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.later === true) return later.then((late) => JSON.parse(late));
        waiting.delete(call);
        return reply;
      },
      (error) => {
        waiting.delete(call);
        throw error;
      }).then(whole).then((reply) => {
        if (reply.ok) return reply.value;
        throw reply.error;
      });
  };
  const lateReply = (call, text) => {
    const resolve = waiting.get(call);
    if (!resolve) return;
    waiting.delete(call);
    resolve(text);
  };
  // The host takes a page's messages in the order they were posted, so
  // whatever the page sends after a registration reaches the host after it:
  // a registration need not wait for its reply, which at start cost one
  // round trip with the web process per listener, one after the other. The
  // host still checks each; it refuses only what is checked here first.
  const listen = async (event, handler) => {
    if (typeof event !== "string") throw listenRefusal;
    const id = nextId++;
    listeners.set(id, { event, handler });
    invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id }).catch((error) => {
      listeners.delete(id);
      console.error("[murenta] listener recusado:", error);
    });
    return () => {
      if (!listeners.delete(id)) return;
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  };
  const deliver = (event, payload) => {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
    }
  };
  // The page has drawn once a script first changes its body after the
  // document was parsed (what the parser builds, and links that scripts add
  // to the head, are not yet a picture): the shell then shows the view.
  const drawnChannel = window.webkit.messageHandlers.murentaDrawn;
  if (drawnChannel) {
    const drawn = new MutationObserver(() => {
      drawn.disconnect();
      drawnChannel.postMessage("");
    });
    document.addEventListener("DOMContentLoaded", () => {
      if (document.body) drawn.observe(document.body, { childList: true, subtree: true, characterData: true });
    }, { once: true });
  }
  Object.defineProperty(window, "__MURENTA__", { value: Object.freeze({ label, invoke, listen }) });
  Object.defineProperty(window, "__MURENTA_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__MURENTA_REPLY__", { value: lateReply });
})();
)JS";
    return script;
}

Result<PageRequest> parse_page_request(std::string_view message) {
    // The JSON library writes (and reads back, in the dispatcher) a value by
    // recursion: some 65,000 levels of brackets overflow the stack. No
    // command takes more than a few levels, so nesting is counted first, in
    // one pass outside strings, as the settings reader does.
    constexpr int max_nesting = 127;
    // The message's own outer object counts as the first level, so 127 open brackets pass and the
    // 128th is refused.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (in_string) {
            // Skips the escaped character, so that `\"` does not end the string. A backslash at
            // the very end only moves `i` past the size, which stops the loop.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting)
                return fail("malformed command message: nested deeper than " + std::to_string(max_nesting) + " levels");
        } else if (c == ']' || c == '}') {
            // Stray closers can take the depth below zero; the parser below then rejects the
            // message as malformed.
            --depth;
        }
    }
    // The `false` turns exceptions off: bad text comes back as a discarded value, tested on the
    // next line.
    const auto value = nlohmann::json::parse(message, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail("malformed command message");
    const auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) return fail("malformed command message: no command name");
    // Missing or null `args` leave the "{}" set here, so commands get JSON text in either case.
    PageRequest request{cmd->get<std::string>(), "{}", std::nullopt};
    // A `call` that is not an integer, such as "7" or 1.5, is ignored and the request goes on
    // without a number.
    if (const auto call = value.find("call"); call != value.end() && call->is_number_integer())
        request.call = call->get<long long>();
    // Arguments that are no object go on as they came: the commands read
    // them as holding no keys, which is theirs to answer.
    if (const auto args = value.find("args"); args != value.end() && !args->is_null())
        request.args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return request;
}

// For id 7 in 3 parts this gives {"parts":3,"id":7}. The script then pulls three times with id 7
// and parses the joined text, so the parts in order must add up to one complete envelope. An
// ordinary envelope has no `parts` key and passes straight through.
std::string reply_parts_header(long long id, std::size_t parts) {
    return R"({"parts":)" + std::to_string(parts) + R"(,"id":)" + std::to_string(id) + "}";
}

// Tells `invoke` to keep its `waiting` entry until `__MURENTA_REPLY__` delivers the envelope for
// that call. The view refers to a string literal, so it stays valid.
std::string_view later_reply_header() { return R"({"later":true})"; }

// The value is spliced in unquoted and must already be JSON text: `[1]` gives
// {"ok":true,"value":[1]}, while an empty string would make the envelope unparsable. The error is
// plain text and is quoted here.
std::string reply_envelope(const Result<std::string>& reply) {
    if (reply) return R"({"ok":true,"value":)" + reply.value() + "}";
    return R"({"ok":false,"error":)" + json_string(reply.error()) + "}";
}

// Matches the full key exactly; a key not listed here is refused, so a new plugin command needs a
// line of its own.
Result<PluginCommand> granted_plugin_command(std::string_view key) {
    if (key == "plugin:event|listen") return PluginCommand::event_listen;
    if (key == "plugin:event|unlisten") return PluginCommand::event_unlisten;
    if (key == "plugin:opener|open_url") return PluginCommand::opener_open_url;
    return fail(std::string(key) + " not allowed: the window holds no permission for this command");
}

// The pattern must cover the whole text. `*` stands for any run of characters, even none, and is
// the only wildcard.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal comparison, so a `*` in the text cannot use up the pattern's
        // `*` as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; `resume` marks where its run currently ends.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the rest of the pattern
            // is tried again. With `*ab` on `aab`, `b` fails against the second `a`, the star
            // grows to cover the first `a`, and `ab` then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool opener_scope_allows(std::string_view url) {
    static constexpr std::string_view allowed[] = {"mailto:*", "tel:*", "http://*", "https://*"};
    for (const auto pattern : allowed)
        if (glob_matches(pattern, url)) return true;
    return false;
}

Result<std::string> checked_open_url_argument(const std::string& args_json) {
    const auto args = nlohmann::json::parse(args_json, nullptr, false);
    // A value that is no object has no keys to look up, so it takes `end()`, and the next test
    // stops before `url` is dereferenced.
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string())
        return fail("invalid args `url` for command `open_url`: expected a string");
    const std::string address = url->get<std::string>();
    const auto with = args.find("with");
    // A null `with` counts as absent; any other value gets the request refused, even for an
    // address within the scope.
    const bool names_program = with != args.end() && !with->is_null();
    if (names_program || !opener_scope_allows(address))
        return fail("Not allowed to open url " + address);
    return address;
}

}  // namespace murenta
