// HTTP with TLS: streamed GET for model files, POST of a prepared body (JSON or
// multipart) for cloud transcription.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murenta {

struct HttpHeader {
    std::string name;
    std::string value;
};

// Limits of one call. TLS peers are always verified; nothing here turns that off.
struct HttpLimits {
    // Time allowed to set up the connection (TCP and TLS).
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole call ends after this long; 0 means no total limit.
    std::chrono::milliseconds total_timeout{0};
    // The call ends when no byte arrives for this long; 0 means no such limit.
    // Whole seconds only.
    std::chrono::seconds idle_timeout{0};
    // Redirects followed at most; 0 means a 3xx answer is the answer.
    // A redirect never carries the Authorization header to another host.
    int max_redirects = 0;
    // The address and every redirect target must be https.
    bool https_only = false;
    // POST only: a longer body is a failed read; 0 means no cap.
    std::uint64_t max_body_bytes = 0;
};

struct HttpGetRequest {
    std::string url;
    std::vector<HttpHeader> headers;
    HttpLimits limits;
};

struct HttpPostRequest {
    std::string url;
    // Sent in this order; the client adds only what HTTP itself needs
    // (Host, Content-Length, Accept).
    std::vector<HttpHeader> headers;
    std::string body;
    HttpLimits limits;
};

// What a POST brought back once the answer's head had arrived with a status
// below 400.
struct HttpAnswer {
    long status = 0;
    std::string body;
    // Not empty when the body could not be read to its end (connection lost,
    // time-out, longer than max_body_bytes); body then holds what came, or
    // nothing for a body that passed max_body_bytes (dropped at the cap).
    std::string read_error;
};

// Receives the body of a streamed GET. Called on the thread that called get().
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;

    // Once, before any body byte, when the final answer (after redirects) has a
    // status below 400. content_length is that answer's Content-Length header
    // value with blanks around it removed, "" when there was none. A failure
    // ends the call with its text.
    virtual Result<void> on_start(std::string_view content_length) = 0;

    // Each piece of the body in order, at most 65,536 bytes at a time. A
    // failure ends the call with its text.
    virtual Result<void> on_body(std::string_view bytes) = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Any thread, no lock of ours held: blocks for the whole transfer.
    // Succeeds when the body was read to its end. Fails with the HTTP layer's
    // text (no connection, TLS failure, time-out, too many redirects, a cut
    // body), with "{address without query}: status code {n}" for a status of
    // 400 or more, or with the sink's own failure text. Error texts never
    // carry the query part of the address.
    virtual Result<void> get(const HttpGetRequest& request, HttpBodySink& sink) = 0;

    // Any thread, no lock of ours held: blocks until the answer is read.
    // Fails (call failure) as get() does when no answer head with a status
    // below 400 arrived; a body that breaks off after that is an HttpAnswer
    // with read_error set.
    virtual Result<HttpAnswer> post(const HttpPostRequest& request) = 0;
};

}  // namespace murenta
