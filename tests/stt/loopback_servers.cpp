#include "stt/loopback_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/patience.h"

namespace murenta::testing {

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    TestCertificate certificate{folder / "cert.pem", folder / "key.pem"};
    // The subjectAltName is needed because clients check an IP address against it and not just the
    // CN. The single quotes keep blanks in the paths from splitting them.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        certificate.key_file.string() + "' -out '" + certificate.cert_file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
    return certificate;
}

HttplibServer::HttplibServer() : server_(std::make_unique<httplib::Server>()) {}

HttplibServer::HttplibServer(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("the TLS test server did not start");
}

void HttplibServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    eventually([this] { return server_->is_running(); }, std::chrono::seconds(30));
    if (!server_->is_running()) throw std::runtime_error("the test server did not start");
}

HttplibServer::~HttplibServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttplibServer::base(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

RawHttpServer::RawHttpServer(Respond respond) : respond_(std::move(respond)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error("raw server could not listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The listening socket is closed only after the join, as serve() still polls it until then. The
// 100 ms wait of that poll bounds how long an idle server takes to notice stopping_.
RawHttpServer::~RawHttpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

// send() may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
// closed connection into an error return instead of a SIGPIPE that would end the test process.
void RawHttpServer::send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawHttpServer::serve() {
    constexpr int kMaxConnections = 8;
    constexpr int kMaxPolls = 300;  // 30 s at most
    for (int served = 0, polls = 0; served < kMaxConnections && polls < kMaxPolls && !stopping_; ++polls) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++served;
        std::string head;
        char buffer[4096];
        for (int reads = 0; reads < 64 && head.find("\r\n\r\n") == std::string::npos; ++reads) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) break;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // The body, when the head announces one (bounded by the reads above).
        const auto head_end = head.find("\r\n\r\n");
        const auto length_at = head.find("Content-Length: ");
        if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
            // "Content-Length: " has 16 characters and the blank line's "\r\n\r\n" 4. With
            // head_end at 100 and a length of 20, wanted is 124; what the first loop already read
            // of the body counts towards it.
            const std::size_t wanted = head_end + 4 + std::stoul(head.substr(length_at + 16));
            for (int reads = 0; reads < 10'000 && head.size() < wanted; ++reads) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 5000) <= 0) break;
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
        }
        {
            // Stored before it is counted and answered, so a test that has its answer or sees the
            // count finds the request in heads().
            std::lock_guard guard(heads_lock_);
            heads_.push_back(head);
        }
        ++requests_;
        respond_(fd, stopping_);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

std::vector<std::string> RawHttpServer::heads() const {
    std::lock_guard guard(heads_lock_);
    return heads_;
}

std::string pattern_bytes(std::size_t count, unsigned seed) {
    std::string bytes(count, '\0');
    // A xorshift generator: its state must not be 0, as it would then stay 0, which happens only
    // with seed 2463534242. The same seed gives the same bytes.
    std::uint32_t state = 2463534242u ^ seed;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace murenta::testing
