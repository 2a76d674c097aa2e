// Servers on 127.0.0.1 for the download and cloud tests: cpp-httplib (plain or
// TLS with a certificate made for the test run) and a raw socket server for
// answers that a well-behaved server would never send.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murenta::testing {

// A self-signed certificate for IP 127.0.0.1, made with the openssl command.
struct TestCertificate {
    std::filesystem::path cert_file;  // also the CA file the client trusts
    std::filesystem::path key_file;
};
TestCertificate make_test_certificate(const std::filesystem::path& folder);

// Runs an httplib server on 127.0.0.1 at a free port until destroyed.
class HttplibServer {
public:
    // Plain HTTP.
    HttplibServer();
    // HTTPS with the given certificate.
    explicit HttplibServer(const TestCertificate& certificate);
    ~HttplibServer();
    HttplibServer(const HttplibServer&) = delete;
    HttplibServer& operator=(const HttplibServer&) = delete;

    // Register routes before start().
    httplib::Server& routes() { return *server_; }
    void start();
    int port() const { return port_; }
    std::string base(std::string_view scheme) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

// Accepts up to a few connections; for each reads the request head, counts
// it, and hands the socket to respond, then closes it.
class RawHttpServer {
public:
    using Respond = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit RawHttpServer(Respond respond);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    // The requests received so far (head, and the body that its
    // Content-Length announces), in order.
    std::vector<std::string> heads() const;

    // Writes all of bytes to fd (ignores failures: the client may be gone).
    static void send_all(int fd, std::string_view bytes);

private:
    void serve();

    Respond respond_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex heads_lock_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// Deterministic bytes that look like nothing in particular.
std::string pattern_bytes(std::size_t count, unsigned seed = 1);

}  // namespace murenta::testing
