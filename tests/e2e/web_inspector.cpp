/*
 * Finds a page of the program through WebKit's inspector server and runs scripts in it. The
 * server's HTML list gives WebSocket paths; each is opened in turn until a page answers with the
 * wanted window label, and that connection is kept. A call then goes from invoke() to evaluate()
 * to send(), which wraps it for the page's target and reads messages until the answer with its id
 * comes. Below that, the WebSocket client turns text into masked frames and collects incoming
 * bytes in a buffer that outlives single calls. Everything blocks and runs against deadlines.
 */
#include "e2e/web_inspector.h"

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base64.h"
#include "support/patience.h"

namespace murenta::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without Nagle's delay, a small request leaves at once instead of waiting for the previous
    // one to be acknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the whole test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("inspector connection closed while sending");
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads what is there within `timeout`; false when the peer closed.
bool read_some(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // True does not mean that bytes came: a timeout also ends here with `into` unchanged, so
    // callers need a deadline of their own.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

// Builds the header, the mask and the masked payload. The top bit of the first byte marks a final
// frame, so a message goes out whole, never in fragments.
std::string encode_client_frame(std::uint8_t opcode, std::string_view payload, std::array<std::uint8_t, 4> mask) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
    const std::uint64_t size = payload.size();
    // The length takes the shortest of three forms: 125 fits the second byte itself, 300 is
    // written as 126 followed by 0x01 0x2c, and above 65535 come 127 and eight bytes, highest
    // first. The 0x80 beside it says that a mask follows.
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    for (auto byte : mask) frame.push_back(static_cast<char>(byte));
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    return frame;
}

// Leaves the input alone and reports in `size` how much to remove. The caller can call again with
// the same bytes plus more whenever nothing is returned.
std::optional<WebSocketFrame> decode_server_frame(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    if (b1 & 0x80) throw std::runtime_error("the server sent a masked WebSocket frame");
    std::uint64_t size = b1 & 0x7f;
    std::size_t at = 2;
    if (size == 126 || size == 127) {
        const std::size_t width = size == 126 ? 2 : 8;
        if (bytes.size() < at + width) return std::nullopt;
        size = 0;
        // Highest byte first: 0x01 0x2c gives 1 * 256 + 44 = 300. The payload then starts at 4 and
        // the frame takes 304 bytes.
        for (std::size_t i = 0; i < width; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        at += width;
    }
    // Checked before the test for completeness: a senseless length fails now instead of waiting
    // for bytes that never come, and the sum below cannot overflow.
    if (size > (std::uint64_t{1} << 32)) throw std::runtime_error("WebSocket frame too large");
    if (bytes.size() < at + size) return std::nullopt;
    WebSocketFrame frame;
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0f;
    frame.payload = std::string(bytes.substr(at, static_cast<std::size_t>(size)));
    frame.size = at + static_cast<std::size_t>(size);
    return frame;
}

// A plain text search, not an HTML parser: from each marker to the next quote or space, so
// href="/socket/3/7" yields /socket/3/7. A path that the page names twice is returned twice.
std::vector<std::string> inspector_socket_paths(std::string_view html) {
    std::vector<std::string> paths;
    constexpr std::string_view marker = "/socket/";
    for (std::size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at + 1)) {
        std::size_t end = at + marker.size();
        while (end < html.size() && html[end] != '\'' && html[end] != '"' && html[end] != ' ') ++end;
        paths.emplace_back(html.substr(at, end - at));
    }
    return paths;
}

std::optional<std::string> http_get(int port, const std::string& path) {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    std::string reply;
    try {
        // "Connection: close" makes the end of the connection the end of the body, so no length
        // has to be read from the headers.
        send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const auto until = Clock::now() + testing::patient(5s);
        // Short waits bring the loop back to its deadline even when the server stays silent.
        while (Clock::now() < until && read_some(fd, reply, 200ms)) {
        }
    } catch (const std::exception&) {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return reply.substr(body + 4);
}

// Sends the upgrade request and reads until the blank line that ends the answer's head; only
// status 101 switches the connection to WebSocket frames.
WebSocketClient::WebSocketClient(int port, const std::string& path) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) throw std::runtime_error("no inspector server on port " + std::to_string(port));
    std::random_device random;
    // The protocol asks for a key of 16 random bytes in base64.
    std::array<std::uint8_t, 16> nonce{};
    for (auto& byte : nonce) byte = static_cast<std::uint8_t>(random());
    send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64_encode(nonce) +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto until = Clock::now() + testing::patient(5s);
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (Clock::now() > until || !read_some(fd_, buffer_, 100ms)) {
            ::close(fd_);
            // A constructor that throws gets no destructor call, so the socket is closed by hand
            // before this throw and the one below.
            throw std::runtime_error("the inspector refused the WebSocket upgrade of " + path);
        }
    }
    if (buffer_.rfind("HTTP/1.1 101", 0) != 0) {
        const std::string head = buffer_.substr(0, head_end);
        ::close(fd_);
        throw std::runtime_error("the inspector answered the upgrade with: " + head);
    }
    // Only the head goes: the server's first frames may have come in the same read, and receive()
    // finds them in the buffer.
    buffer_.erase(0, head_end + 4);
}

WebSocketClient::~WebSocketClient() {
    if (fd_ >= 0) ::close(fd_);
}

void WebSocketClient::send_text(std::string_view text) {
    std::random_device random;
    std::array<std::uint8_t, 4> mask{};
    for (auto& byte : mask) byte = static_cast<std::uint8_t>(random());
    send_all(fd_, encode_client_frame(1, text, mask));
}

std::optional<std::string> WebSocketClient::receive(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    std::string message;
    for (;;) {
        // Frames already in the buffer are handled before the clock is looked at, so even a
        // timeout of zero returns a message that has fully arrived.
        while (auto frame = decode_server_frame(buffer_)) {
            buffer_.erase(0, frame->size);
            if (frame->opcode == 9) {  // ping
                // A pong, opcode 10, must carry the ping's payload back.
                send_all(fd_, encode_client_frame(10, frame->payload, {1, 2, 3, 4}));
                continue;
            }
            if (frame->opcode == 8) throw std::runtime_error("the inspector closed the connection");
            if (frame->opcode == 1 || frame->opcode == 0) {
                // A message may come in pieces: a text frame without `fin`, then continuation
                // frames with opcode 0. "Hel" and a final "lo" return "Hello".
                message += frame->payload;
                if (frame->fin) return message;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return std::nullopt;
        // Waits at most 100 ms at a time, and no longer than what is left.
        if (!read_some(fd_, buffer_, std::min(left, std::chrono::milliseconds(100))))
            throw std::runtime_error("the inspector connection ended");
    }
}

// Goes through the list again and again, since the server, the window and its bridge may each
// appear later than the process. Returning keeps the open socket and target id as members for
// later calls.
PageInspector::PageInspector(int port, std::string_view window_label, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + testing::patient(timeout);
    std::string seen;
    while (Clock::now() < until) {
        if (const auto list = http_get(port, "/")) {
            for (const auto& path : inspector_socket_paths(*list)) {
                try {
                    socket_.emplace(port, path);
                    target_.clear();
                    // Other messages are passed over until the target is announced: send() needs
                    // its id to address the page.
                    while (target_.empty()) {
                        const auto text = socket_->receive(testing::patient(3s));
                        if (!text) break;
                        const auto message = nlohmann::json::parse(*text);
                        if (message.value("method", "") == "Target.targetCreated")
                            target_ = message["params"]["targetInfo"]["targetId"].get<std::string>();
                    }
                    if (!target_.empty()) {
                        // A page without the bridge answers with an empty label instead of a
                        // script error.
                        const auto label = evaluate("window.__MURENTA__ ? window.__MURENTA__.label : ''", 5s);
                        if (label.is_string() && label.get<std::string>() == window_label) return;
                        seen += " " + label.dump();
                    }
                } catch (const std::exception& error) {
                    // One page that fails does not end the search; what was met on the way goes
                    // into the final error.
                    seen += std::string(" (") + error.what() + ")";
                }
                // Closes this candidate's connection before the next is tried.
                socket_.reset();
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error("no page with the label " + std::string(window_label) + " in the inspector;" + seen);
}

// Two messages in one: the outer is for the inspector, the inner, as JSON text in its parameters,
// for the page. Each has its own counter, and only the inner id decides which answer is ours.
nlohmann::json PageInspector::send(const std::string& method, const nlohmann::json& params,
                                   std::chrono::milliseconds timeout) {
    const int inner = ++inner_id_;
    const nlohmann::json message{{"id", inner}, {"method", method}, {"params", params}};
    const nlohmann::json outer{{"id", ++outer_id_},
                               {"method", "Target.sendMessageToTarget"},
                               {"params", {{"targetId", target_}, {"message", message.dump()}}}};
    socket_->send_text(outer.dump());
    const auto until = Clock::now() + testing::patient(timeout);
    while (Clock::now() < until) {
        // Each wait gets only the time that remains, so a stream of unrelated events cannot
        // stretch the timeout.
        const auto text = socket_->receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!text) break;
        const auto reply = nlohmann::json::parse(*text);
        if (reply.value("method", "") != "Target.dispatchMessageFromTarget") continue;
        const auto answer = nlohmann::json::parse(reply["params"]["message"].get<std::string>());
        // Events carry no id, and a late answer to a call that timed out carries an older one;
        // both are skipped.
        if (!answer.contains("id") || answer["id"] != inner) continue;
        if (answer.contains("error")) throw std::runtime_error(method + " failed: " + answer["error"].dump());
        return answer["result"];
    }
    throw std::runtime_error(method + " got no answer from the page");
}

// Takes two calls, each with the full `timeout`: the first starts the script and gets a handle to
// its promise, the second waits for the value. For "1 + 1" the page gives {"ok":true,"v":2} as
// text and 2 is returned; undefined comes back as null, because JSON.stringify would drop the key.
nlohmann::json PageInspector::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
    // The value travels as JSON text, so that promises and plain values come
    // back the same way and nothing depends on the inspector's object previews.
    const std::string wrapped = "Promise.resolve((() => (" + expression +
                                "))()).then(v => JSON.stringify({ok: true, v: v === undefined ? null : v}), "
                                "e => JSON.stringify({ok: false, e: String(e && e.stack || e)}))";
    auto result = send("Runtime.evaluate", {{"expression", wrapped}}, timeout);
    // A syntax error, or a throw before any promise exists, shows here; a rejected promise arrives
    // below with `ok` false.
    if (result.value("wasThrown", false)) throw std::runtime_error("script threw: " + result.dump());
    const auto promise = result["result"].value("objectId", "");
    if (promise.empty()) throw std::runtime_error("script gave no promise: " + result.dump());
    result = send("Runtime.awaitPromise", {{"promiseObjectId", promise}, {"returnByValue", true}}, timeout);
    if (result.value("wasThrown", false)) throw std::runtime_error("script threw: " + result.dump());
    const auto outcome = nlohmann::json::parse(result["result"]["value"].get<std::string>());
    if (!outcome["ok"].get<bool>()) throw std::runtime_error("script failed: " + outcome["e"].get<std::string>());
    return outcome["v"];
}

nlohmann::json PageInspector::invoke(const std::string& command, const nlohmann::json& args) {
    // The command and its arguments are written as JSON, which JavaScript reads as literals, so
    // quotes in them need no other care. A rejected command becomes an ordinary value with `ok`
    // false, so evaluate() does not throw for it.
    return evaluate("window.__MURENTA__.invoke(" + nlohmann::json(command).dump() + ", " + args.dump() +
                    ").then(value => ({ok: true, value: value === undefined ? null : value}), "
                    "error => ({ok: false, error: String(error)}))");
}

}  // namespace murenta::e2e
