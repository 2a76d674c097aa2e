/*
 * Checks the helpers the end-to-end suite rests on, without starting the program itself. The first
 * cases feed fixed bytes and HTML to the WebSocket frame coder and the inspector target parser,
 * and share no state. The last starts real X servers, so its outcome depends on which display
 * numbers are free on the machine and on how soon a server takes one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/web_inspector.h"
#include "support/child_process.h"
#include "support/patience.h"
#include "support/x_display_number.h"

namespace murenta::e2e {
namespace {

TEST(WebSocketFrames, ClientFramesAreMaskedWithTheRightLengthForm) {
    const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    struct Case {
        std::size_t size;
        std::size_t header;
        std::uint8_t length_byte;
    };
    // The sizes sit on both sides of each switch in length form. The header is 2 bytes plus the
    // 4-byte mask, so 6 up to 125; 126 adds a 2-byte length (8), and 65536 an 8-byte one (14). The
    // high bit 0x80 marks the frame as masked.
    for (const Case c : {Case{0, 6, 0x80}, Case{125, 6, 0x80 | 125}, Case{126, 8, 0x80 | 126},
                         Case{65535, 8, 0x80 | 126}, Case{65536, 14, 0x80 | 127}}) {
        const std::string payload(c.size, 'x');
        const auto frame = encode_client_frame(1, payload, mask);
        ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), c.length_byte);
        // An empty payload has no byte to compare; otherwise the first one is XORed with the first
        // mask byte.
        if (c.size > 0) {
            EXPECT_EQ(static_cast<std::uint8_t>(frame[c.header]), 'x' ^ 0x11);
        }
    }
}

TEST(WebSocketFrames, ServerFramesDecodeOnlyWhenComplete) {
    std::string bytes = "\x81\x05hello";
    // The explicit length keeps the header's final zero byte, which a plain literal would drop.
    // 0x01 0x00 is 256 in network byte order, and the first byte lacks the 0x80 final bit.
    bytes += std::string("\x01\x7e\x01\x00", 4) + std::string(256, 'a');
    const auto first = decode_server_frame(bytes);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fin);
    EXPECT_EQ(first->payload, "hello");
    EXPECT_EQ(first->size, 7u);
    const auto second = decode_server_frame(std::string_view(bytes).substr(7));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->fin);
    EXPECT_EQ(second->payload.size(), 256u);
    // The frame needs 4 + 256 = 260 bytes, so 100 of them yield no frame rather than a shortened
    // one.
    EXPECT_FALSE(decode_server_frame(std::string_view(bytes).substr(7, 100)));
    EXPECT_FALSE(decode_server_frame("\x81"));
    // A masked frame from a server is an error, not an incomplete frame. The literal is split
    // because "abcd" would otherwise be read as part of the hex escape.
    EXPECT_THROW(decode_server_frame(std::string("\x81\x85" "abcdhello", 11)), std::runtime_error);
}

TEST(InspectorTargets, SocketPathsComeFromTheTargetList) {
    const std::string html =
        "<td><input onclick=\"window.open('Main.html?ws=' + window.location.host + '/socket/1/1/WebPage', "
        "'_blank');\"></td><td><input onclick=\"window.open('Main.html?ws=' + window.location.host + "
        "'/socket/1/2/WebPage', '_blank');\"></td>";
    EXPECT_EQ(inspector_socket_paths(html), (std::vector<std::string>{"/socket/1/1/WebPage", "/socket/1/2/WebPage"}));
    EXPECT_TRUE(inspector_socket_paths("<h1>Inspectable targets</h1>").empty());
}


// Two cases that find one number free at once both start a server on it:
// only one of the two holds it, whether or not the other has ended yet.
TEST(DisplayNumbers, OnlyTheServerThatTookTheNumberHoldsIt) {
    using namespace std::chrono_literals;
    for (const int number : testing::display_numbers_to_try()) {
        if (testing::display_number_taken(number)) continue;
        const std::vector<std::string> argv{testing::find_program("Xvfb"), ":" + std::to_string(number), "-nolisten",
                                            "tcp"};
        testing::ChildProcess first(argv), second(argv);
        const auto held_by = [&](const testing::ChildProcess& server) {
            return testing::display_number_held_by(number, server.pid());
        };
        const auto until = std::chrono::steady_clock::now() + testing::patient(15s);
        // Waiting ends early once either server holds the number or both have exited.
        while (!held_by(first) && !held_by(second) && (first.running() || second.running()) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        if (!first.running() && !second.running()) continue;  // a case beside this one took the number
        // Exactly one may hold it; neither holding it at the timeout fails as well.
        EXPECT_NE(held_by(first), held_by(second));
        EXPECT_FALSE(testing::display_number_held_by(number, ::getpid()));
        return;
    }
    FAIL() << "no display number to try";
}

}  // namespace
}  // namespace murenta::e2e
