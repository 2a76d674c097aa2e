// The suite's way into the program's pages from outside: WebKit's own remote
// inspector, which the platform serves over HTTP and WebSocket when the
// process starts with WEBKIT_INSPECTOR_HTTP_SERVER set. Scripts evaluated
// there run in the page and use the page's bridge as the page itself does;
// the program has no hook of its own for the suite.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace murenta::e2e {

// One WebSocket frame as a server sends it (never masked).
struct WebSocketFrame {
    bool fin = true;
    std::uint8_t opcode = 1;
    std::string payload;
    std::size_t size = 0;  // bytes the frame took in the input
};

// A client frame: always masked with `mask`.
std::string encode_client_frame(std::uint8_t opcode, std::string_view payload, std::array<std::uint8_t, 4> mask);

// The first complete frame at the start of `bytes`; nothing while it is
// incomplete. Throws on a masked or malformed frame.
std::optional<WebSocketFrame> decode_server_frame(std::string_view bytes);

// The WebSocket paths of the inspectable pages in the inspector's target
// list (its HTML page), in order.
std::vector<std::string> inspector_socket_paths(std::string_view target_list_html);

// A blocking WebSocket client over a loopback TCP connection.
class WebSocketClient {
public:
    WebSocketClient(int port, const std::string& path);  // throws when the handshake fails
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    void send_text(std::string_view text);
    // The next text message; nothing after `timeout`. Answers pings.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    std::string buffer_;
};

// GET of a path on 127.0.0.1:port; the body, or nothing when nobody answers.
std::optional<std::string> http_get(int port, const std::string& path);

// One page of the program, found by its window label.
class PageInspector {
public:
    // Waits up to `timeout` for the page whose bridge has this label.
    PageInspector(int port, std::string_view window_label, std::chrono::milliseconds timeout);

    // Evaluates `expression` in the page and returns its value; an awaited
    // promise when the value is one. Throws when the script throws.
    nlohmann::json evaluate(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Calls a program command through the page's bridge: {"ok":true,"value":…}
    // or {"ok":false,"error":"…"}.
    nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

private:
    nlohmann::json send(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout);

    std::optional<WebSocketClient> socket_;
    std::string target_;
    int outer_id_ = 0;
    int inner_id_ = 0;
};

}  // namespace murenta::e2e
