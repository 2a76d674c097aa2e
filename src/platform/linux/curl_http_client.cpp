/*
 * Makes blocking HTTP GET and POST calls through a libcurl opened at run time. Each call builds
 * its own Transfer and curl handle, and prepare sets the options both kinds share. While curl
 * runs, the callbacks record the answer's head, pass the body to the caller's sink or to a capped
 * buffer, and watch for idle time. A callback that wants to stop notes the reason in the Transfer
 * first, so get and post look there before they look at curl's own code. Status codes of 400 or
 * more become failures.
 */
#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/curl_library.h"

namespace murenta {
namespace {

// Used for GET only: bigger pieces mean fewer calls into the sink.
constexpr long kReceiveBufferBytes = 65'536;

using EasyHandle = std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)>;

// The result points into the caller's text. Line ends count as blanks, so the empty line that
// closes a head trims to nothing.
std::string_view trim_blanks(std::string_view text) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, whatever the locale. Sizes are compared first because std::equal reads
// b for the length of a.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A mark that is not found gives npos, the largest value, so min picks the earlier mark and substr
// keeps everything when there is none: "host/a?k=1#x" becomes "host/a".
std::string_view address_without_query(std::string_view url) {
    return url.substr(0, std::min(url.find('?'), url.find('#')));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere and would keep the loop going without end.
    if (from.empty()) return;
    // Searching goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The query may hold a secret (an API key): it never leaves in an error text.
std::string without_query(std::string text, std::string_view url) {
    const auto query_at = url.find('?');
    if (query_at == std::string_view::npos) return text;
    // The whole address goes first, then the query wherever it stands alone. In the other order
    // the address would no longer match.
    replace_all(text, url, address_without_query(url));
    replace_all(text, url.substr(query_at), "");
    return text;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A POST answer's body while it arrives. With a cap, the body fills one
// private mapping of the cap's size in place: pages are taken only as the
// body reaches them and all go back to the system when it is unmapped. A
// string growing by doubling took 16 MiB of heap before a 10 MiB cap stopped
// it, and glibc kept such blocks in the reading thread's arena (each large
// free raises its threshold for handing memory back): every capped answer,
// read on a thread of its own, left up to that much resident for the rest
// of the run.
class AnswerBody {
public:
    explicit AnswerBody(std::uint64_t cap) : cap_(cap) {
        // Zero means no cap, and the body goes to the heap. The upper bound keeps the rounding
        // below from overflowing.
        if (cap_ == 0 || cap_ > std::numeric_limits<std::size_t>::max() / 2) return;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: a cap of 10,000 with 4,096-byte pages gives 14,095 / 4,096 = 3
        // pages, 12,288 bytes.
        const std::size_t length = (static_cast<std::size_t>(cap_) + page - 1) / page * page;
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) return;  // the heap, then
        mapped_ = static_cast<char*>(mapped);
        mapped_length_ = length;
    }
    ~AnswerBody() { unmap(); }
    AnswerBody(const AnswerBody&) = delete;
    AnswerBody& operator=(const AnswerBody&) = delete;

    // False, keeping nothing, when the bytes would take the body past its cap.
    bool append(const char* data, std::size_t length) {
        // Keeps size_ within cap_, and so the memcpy within the mapping. With a cap of 10 and 8
        // bytes held, 2 more fit, while 3 more drop everything.
        if (cap_ > 0 && size_ + length > cap_) {
            discard();
            return false;
        }
        if (mapped_)
            std::memcpy(mapped_ + size_, data, length);
        else
            heap_.append(data, length);
        size_ += length;
        return true;
    }

    // What came, in one piece of its own size; the buffer is empty afterwards.
    std::string take() {
        // Mapped bytes are copied out before discard unmaps them; a heap body is moved without a
        // copy.
        std::string body = mapped_ ? std::string(mapped_, size_) : std::move(heap_);
        discard();
        return body;
    }

private:
    void discard() {
        unmap();
        // A fresh string gives the old block back, where clear() would keep its capacity.
        heap_ = std::string();
        size_ = 0;
    }
    // Resets the pointer, so the destructor may run it again after take or a refused append.
    void unmap() {
        if (mapped_) ::munmap(mapped_, mapped_length_);
        mapped_ = nullptr;
        mapped_length_ = 0;
    }

    std::uint64_t cap_;
    char* mapped_ = nullptr;
    std::size_t mapped_length_ = 0;
    std::size_t size_ = 0;
    std::string heap_;  // without a cap, or when no mapping could be made
};

// What the callbacks learn during one transfer.
struct Transfer {
    long head_status = 0;          // status of the latest answer head
    bool head_done = false;        // that head is complete and not 1xx
    bool refused_status = false;   // stopped at a head with a status of 400 or more
    // As the server wrote it, not parsed; empty when the head names none.
    std::string content_length;    // of the latest head
    std::string own_error;         // a failure of ours (sink, body cap, idle) that stopped the transfer

    // The idle limit: the call ends when the byte counts stop moving that long.
    std::chrono::seconds idle_limit{0};
    // No real count is -1, so the first progress call sees a change and restarts the clock.
    curl_off_t bytes_seen = -1;
    std::chrono::steady_clock::time_point last_byte{};

    HttpBodySink* sink = nullptr;  // GET
    bool sink_started = false;
    AnswerBody* body = nullptr;    // POST
    std::uint64_t max_body_bytes = 0;

    Result<void> start_sink() {
        // Set before the call, so on_start runs at most once even when it fails.
        sink_started = true;
        return sink->on_start(content_length);
    }
};

// curl hands over one header line per call, for interim answers and redirects too. Returning
// anything but the full length stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so nothing from a redirect or a 1xx answer carries
        // over.
        t.head_done = false;
        t.content_length.clear();
        t.head_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const auto code = line.substr(space + 1, 3);
            long status = 0;
            // Builds the number digit by digit from the three characters after the first space:
            // "206" gives 2, 20, 206.
            for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : 0;
            t.head_status = code.size() == 3 ? status : 0;
        }
        return length;
    }
    if (trim_blanks(line).empty()) {
        // A 1xx head leaves head_done false, because the real answer is still to come.
        if (t.head_status >= 200) {
            if (t.head_status >= 400) {
                // Returning 0 makes curl report a write error; this flag tells the callers that
                // the status was the cause. The error page's body is not received.
                t.refused_status = true;
                return 0;
            }
            t.head_done = true;
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(trim_blanks(line.substr(0, colon)), "content-length")) {
        t.content_length = std::string(trim_blanks(line.substr(colon + 1)));
    }
    return length;
}

std::size_t on_get_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The sink starts with the first body bytes, by which time the final head and its content
    // length are known. get starts it itself when no body came.
    if (!t.sink_started) {
        if (auto started = t.start_sink(); !started) {
            t.own_error = started.error();
            return 0;
        }
    }
    if (auto written = t.sink->on_body(std::string_view(data, length)); !written) {
        // Kept because curl would report only a general write error for the 0 returned here.
        t.own_error = written.error();
        return 0;
    }
    return length;
}

std::size_t on_post_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The refused append has already dropped what was collected, so post returns an empty body
    // along with this error.
    if (!t.body->append(data, length)) {
        t.own_error = "a resposta passa do limite de " + std::to_string(t.max_body_bytes) + " bytes";
        return 0;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Both directions are added, so a slow upload counts as activity too. Any difference restarts
    // the clock, even a lower sum.
    if (received + sent != t.bytes_seen) {
        t.bytes_seen = received + sent;
        t.last_byte = now;
        return 0;
    }
    // With a limit of 30 s, calls return 0 until the sum has stood still for 30 s; then the 1
    // below makes curl abort.
    if (now - t.last_byte < t.idle_limit) return 0;
    t.own_error = "nenhum dado recebido em " + std::to_string(t.idle_limit.count()) + " s";
    return 1;
}

class CurlHttpClient final : public HttpClient {
public:
    // libcurl is opened by the first request, not here: the program makes
    // its client at start.
    explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) {}
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    Result<void> get(const HttpGetRequest& request, HttpBodySink& sink) override {
        auto loaded = curl_library(options_.library_file);
        if (!loaded) return fail(loaded.error());
        const CurlLibrary& curl = *loaded.value();
        Transfer transfer;
        // curl gets the address of transfer, which therefore has to outlive easy_perform.
        transfer.sink = &sink;
        auto made = prepare(curl, request.url, request.headers, request.limits, transfer);
        if (!made) return fail(made.error());
        Prepared& prepared = *made.value();
        CURL* easy = prepared.easy.get();
        curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
        curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_get_body);
        curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

        const CURLcode code = curl.easy_perform(easy);
        // A stop from a callback also gives a curl error code, so the two recorded reasons are
        // checked before code.
        if (transfer.refused_status) return fail(status_text(request.url, transfer.head_status));
        if (!transfer.own_error.empty()) return fail(transfer.own_error);
        if (code != CURLE_OK) return fail(error_text(curl, code, prepared.error_buffer.data(), request.url));
        if (transfer.head_status >= 400) return fail(status_text(request.url, transfer.head_status));
        // An answer without a body still has to start the sink, for instance so that an empty
        // download is seen as one.
        if (!transfer.sink_started) return transfer.start_sink();
        return {};
    }

    Result<HttpAnswer> post(const HttpPostRequest& request) override {
        auto loaded = curl_library(options_.library_file);
        if (!loaded) return fail(loaded.error());
        const CurlLibrary& curl = *loaded.value();
        Transfer transfer;
        HttpAnswer answer;
        AnswerBody body(request.limits.max_body_bytes);
        transfer.body = &body;
        transfer.max_body_bytes = request.limits.max_body_bytes;
        // A copy, since the request is const and one more header is added.
        auto headers = request.headers;
        // No "Expect: 100-continue" round trip: some services never answer it.
        headers.push_back({"Expect", ""});
        auto made = prepare(curl, request.url, headers, request.limits, transfer);
        if (!made) return fail(made.error());
        Prepared& prepared = *made.value();
        CURL* easy = prepared.easy.get();
        curl.easy_setopt(easy, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying; request.body stays alive until the call
        // returns. The explicit size lets the body contain zero bytes.
        curl.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_post_body);
        curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

        const CURLcode code = curl.easy_perform(easy);
        if (transfer.refused_status) return fail(status_text(request.url, transfer.head_status));
        answer.status = transfer.head_status;
        // Taken before the error checks, so a transfer that breaks off midway still returns the
        // part that arrived.
        answer.body = body.take();
        if (!transfer.own_error.empty()) {
            // The finished head decides: before it the whole call fails, after it the caller gets
            // the status, the partial body and read_error.
            if (!transfer.head_done) return fail(transfer.own_error);
            answer.read_error = transfer.own_error;
            return answer;
        }
        if (code != CURLE_OK) {
            auto text = error_text(curl, code, prepared.error_buffer.data(), request.url);
            if (!transfer.head_done) return fail(std::move(text));
            answer.read_error = std::move(text);
            return answer;
        }
        if (answer.status >= 400) return fail(status_text(request.url, answer.status));
        return answer;
    }

private:
    // Kept on the heap because curl holds the address of error_buffer, which must not move while
    // the handle is in use.
    struct Prepared {
        // The deleters come from the loaded library's table, so curl must stay loaded as long as
        // this object lives.
        explicit Prepared(const CurlLibrary& curl)
            : easy(nullptr, curl.easy_cleanup), header_list(nullptr, curl.slist_free_all) {}
        EasyHandle easy;
        HeaderList header_list;
        std::array<char, CURL_ERROR_SIZE> error_buffer{};
    };

    static std::string status_text(std::string_view url, long status) {
        return std::string(address_without_query(url)) + ": status code " + std::to_string(status);
    }

    static std::string error_text(const CurlLibrary& curl, CURLcode code, const char* buffer, std::string_view url) {
        // The buffer holds the more exact message; when curl left it empty, the general text for
        // the code is used.
        std::string text = (buffer != nullptr && buffer[0] != '\0') ? std::string(buffer) : curl.easy_strerror(code);
        return without_query(std::move(text), url);
    }

    Result<std::unique_ptr<Prepared>> prepare(const CurlLibrary& curl, const std::string& url,
                                              const std::vector<HttpHeader>& headers, const HttpLimits& limits,
                                              Transfer& transfer) const {
        auto prepared = std::make_unique<Prepared>(curl);
        prepared->easy.reset(curl.easy_init());
        if (!prepared->easy) return fail("não foi possível iniciar a conexão HTTP");
        for (const auto& header : headers) {
            if (has_line_break(header.name) || has_line_break(header.value)) {
                return fail("cabeçalho HTTP com quebra de linha recusado");
            }
            // In curl "Name:" with no value removes a header curl would add itself, which is how
            // post drops Expect.
            const std::string line = header.value.empty() ? header.name + ":" : header.name + ": " + header.value;
            curl_slist* grown = curl.slist_append(prepared->header_list.get(), line.c_str());
            // On failure the old list is untouched and still owned by header_list.
            if (grown == nullptr) return fail("não foi possível montar os cabeçalhos HTTP");
            // Appending to a list returns the same head, so a reset without this release would
            // free the list just extended.
            prepared->header_list.release();
            prepared->header_list.reset(grown);
        }

        CURL* easy = prepared->easy.get();
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, prepared->error_buffer.data());
        curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Keeps curl from using signals for timeouts, which would be unsuitable in a program with
        // several threads.
        curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
        const char* protocols = limits.https_only ? "https" : "http,https";
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
        // The same list binds redirects, so an https_only request cannot be sent on to plain http.
        curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate match the host name.
        curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.ca_file.empty()) curl.easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
        curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
        // Zero sets no overall limit, leaving long downloads to the idle limit.
        if (limits.total_timeout.count() > 0) {
            curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
        }
        if (limits.idle_timeout.count() > 0) {
            // curl calls this about once a second, also while nothing arrives.
            transfer.idle_limit = limits.idle_timeout;
            transfer.last_byte = std::chrono::steady_clock::now();
            // curl calls the progress function only while NOPROGRESS is off, so this undoes the
            // setting above.
            curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        }
        if (limits.max_redirects > 0) {
            curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
            curl.easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
            // Authorization and cookies stay with the host they were meant for.
            curl.easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
        } else {
            curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        }
        // curl does not copy the list; prepared owns it together with the handle and outlives the
        // transfer.
        if (prepared->header_list) curl.easy_setopt(easy, CURLOPT_HTTPHEADER, prepared->header_list.get());
        curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        return prepared;
    }

    CurlHttpOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options) {
    return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace murenta
