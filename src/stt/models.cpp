/*
 * Fetches a speech model over HTTP into a ".part" file beside its final place, and gives it the
 * model's name only once its size and SHA-256 match what the settings expect. start() does this on
 * a detached thread and download_model_file() on the caller's, but both first take a Claim on the
 * id and then run download_claimed(). That hands a PartFileSink to the HTTP client, which feeds it
 * the body; finish() must follow the last byte and come before the rename. The set of running ids
 * is the state that threads share, guarded by lock_.
 */
#include "stt/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/crypto_library.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

#ifndef MURENTA_MODEL_REPOSITORY_URL
#error "MURENTA_MODEL_REPOSITORY_URL must be set by the build"
#endif

namespace murenta {
namespace {

// At most five progress events a second, however small the chunks are; the closing 100 percent
// event is sent apart from this.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr int kMaxRedirects = 5;

std::string errno_text(int error) { return os_error_text(error); }

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(CryptoLibrary::md_ctx_free)>;

// High half of the byte first: 0x4A gives digits[4] and digits[10], "4a". Lower case matters,
// because finish() compares the result with the expected hash as plain text.
std::string hex_of(const unsigned char* bytes, unsigned int count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (unsigned int i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// The first one made in the process loads libcrypto (core/crypto_library.h).
class Sha256 {
public:
    // Does not throw for a missing library: each failure leaves context_ null, which is what
    // valid() tests, and puts the reason in error_.
    Sha256() {
        const auto crypto = crypto_library();
        if (!crypto) {
            error_ = "não foi possível calcular o SHA-256: " + crypto.error();
            return;
        }
        crypto_ = *crypto;
        // The context carries the library's own free function as its deleter, so it is released by
        // the library that made it.
        context_ = DigestContext(crypto_->md_ctx_new(), crypto_->md_ctx_free);
        if (!context_ || crypto_->digest_init(context_.get(), crypto_->sha256(), nullptr) != 1) {
            context_.reset();
            error_ = "não foi possível calcular o SHA-256";
        }
    }
    bool valid() const { return context_ != nullptr; }
    // Why valid() is false.
    const std::string& error() const { return error_; }
    void update(std::string_view bytes) {
        if (valid()) crypto_->digest_update(context_.get(), bytes.data(), bytes.size());
    }
    // Empty when not valid(): matches no model's hash.
    std::string hex() {
        if (!valid()) return {};
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finalizing ends the hash, so hex() is called once, after the last update().
        crypto_->digest_final(context_.get(), digest, &length);
        return hex_of(digest, length);
    }

private:
    const CryptoLibrary* crypto_ = nullptr;
    // The null deleter does no harm here: unique_ptr calls its deleter only when it holds a
    // non-null pointer.
    DigestContext context_{nullptr, nullptr};
    std::string error_;
};

// Writes the body into the download file, hashing it on the way, and reports
// progress. The file takes the model's name only after finish() has checked it.
class PartFileSink final : public HttpBodySink {
public:
    PartFileSink(std::filesystem::path part, std::string_view model_id, EventSink& events, FileCheck expected)
        : part_(std::move(part)), model_id_(model_id), events_(events), expected_(std::move(expected)) {}

    Result<void> on_start(std::string_view content_length) override {
        // Serves only the progress reports. Whether the file is right is decided by expected_, not
        // by what the server announces.
        total_bytes_ = parse_content_length(content_length);
        // O_TRUNC throws away what an earlier failed attempt left, so the file starts at byte zero
        // just as the hash does.
        file_ = UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file_) return fail(errno_text(errno));
        // Checked before the body arrives, so that a missing libcrypto does not cost a whole
        // transfer.
        if (!hash_.valid()) return fail(hash_.error());
        mark_ = std::chrono::steady_clock::now();
        return {};
    }

    Result<void> on_body(std::string_view bytes) override {
        // Tested before writing, so the part file cannot outgrow the model. With 59,707,600 of
        // 59,707,625 bytes received, a chunk of 30 is refused whole.
        if (downloaded_ + bytes.size() > expected_.size_bytes) {
            mismatch_ = true;
            return fail("o arquivo recebido passa do tamanho do modelo (" + std::to_string(expected_.size_bytes) +
                        " bytes)");
        }
        // write() may take only part of the chunk, so the loop goes on with what is left; a call
        // interrupted by a signal is simply repeated.
        for (std::string_view rest = bytes; !rest.empty();) {
            const ssize_t written = ::write(file_.get(), rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(errno_text(errno));
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        // Hash and count move on only after the whole chunk is written, so both describe the same
        // bytes as the file.
        hash_.update(bytes);
        downloaded_ += bytes.size();

        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - mark_) >= kProgressInterval) {
            events_.emit("model-download-progress",
                         download_progress_json(model_id_, transfer_percent(), downloaded_, total_bytes_));
            mark_ = now;
        }
        return {};
    }

    // Flushes the file to the disk, closes it, and checks size and hash.
    Result<void> finish() {
        // The data must reach the disk before the rename; otherwise a power cut could leave the
        // model's name on an incomplete file.
        if (::fsync(file_.get()) != 0) {
            // Saved first, because closing the file may overwrite errno.
            const int error = errno;
            file_.reset();
            return fail(errno_text(error));
        }
        if (auto closed = file_.close(); !closed) return closed;
        // Catches a body that ended early; one that is too long has already been stopped in
        // on_body().
        if (downloaded_ != expected_.size_bytes) {
            mismatch_ = true;
            return fail("o arquivo recebido tem " + std::to_string(downloaded_) + " bytes, mas o modelo tem " +
                        std::to_string(expected_.size_bytes));
        }
        if (const auto got = hash_.hex(); got != expected_.sha256_hex) {
            mismatch_ = true;
            return fail("o arquivo recebido não confere com o modelo (SHA-256 " + got + ")");
        }
        return {};
    }

    // Tells wrong content from a disk or network failure; download_claimed() deletes the part file
    // only for the former.
    bool mismatch() const { return mismatch_; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    void close_quietly() { file_.reset(); }

private:
    // 100 means "installed" to the interface, so the transfer itself stops at 99.
    std::uint32_t transfer_percent() const {
        // Zero stands for a length that is absent or unreadable, and must not become a divisor.
        if (total_bytes_ == 0) return 0;
        // Multiplying first keeps the precision: 30,000,000 of 59,707,625 bytes gives 50. The test
        // before it keeps the product from overflowing 64 bits.
        const std::uint64_t percent = downloaded_ > std::numeric_limits<std::uint64_t>::max() / 100
                                          ? 99
                                          : downloaded_ * 100 / total_bytes_;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 99));
    }

    std::filesystem::path part_;
    std::string model_id_;
    EventSink& events_;
    FileCheck expected_;
    UniqueFd file_;
    Sha256 hash_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t downloaded_ = 0;
    std::chrono::steady_clock::time_point mark_{};
    bool mismatch_ = false;
};

// Makes the rename itself survive a power cut.
void sync_folder(const std::filesystem::path& folder) {
    // Best effort: the rename has already happened, so a folder that cannot be opened or synced
    // does not fail the download.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

const ModelSpec* find_model(std::string_view id) {
    const auto row = std::find_if(MODEL_CATALOG.begin(), MODEL_CATALOG.end(),
                                  [&](const ModelSpec& spec) { return spec.id == id; });
    // Points into the constant catalogue, so the caller may keep it for as long as the program
    // runs.
    return row == MODEL_CATALOG.end() ? nullptr : &*row;
}

const std::string_view MODEL_REPOSITORY_URL = MURENTA_MODEL_REPOSITORY_URL;

Result<std::filesystem::path> model_path(const std::filesystem::path& data_dir, std::string_view id) {
    const ModelSpec* spec = find_model(id);
    if (spec == nullptr) return fail("modelo desconhecido: " + std::string(id));
    const auto folder = data_dir / "models";
    std::error_code error;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(folder, error);
    if (error) return fail(os_error_text(error.value()));
    return folder / spec->file_name;
}

// Looks only for the final name, so a ".part" file does not count as installed. The contents are
// not read, and asking also creates the models folder, through model_path().
bool is_model_installed(const std::filesystem::path& data_dir, std::string_view id) {
    const auto path = model_path(data_dir, id);
    if (!path) return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::status(*path, error));
}

std::uint64_t parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rearranged so that the test itself cannot overflow. At 1844674407370955161 a next digit
        // 5 still fits and gives the largest 64-bit value; a 6 is refused.
        if (number > (kMax - digit) / 10) return 0;
        number = number * 10 + digit;
    }
    return number;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    if (!hash.valid()) return {};
    hash.update(bytes);
    return hash.hex();
}

std::string download_progress_json(std::string_view model_id, std::uint32_t percent, std::uint64_t downloaded_bytes,
                                   std::uint64_t total_bytes) {
    std::string out = "{\"modelId\":";
    append_json_string(out, model_id);
    out += ",\"percent\":" + std::to_string(percent);
    out += ",\"downloadedBytes\":" + std::to_string(downloaded_bytes);
    out += ",\"totalBytes\":" + std::to_string(total_bytes) + "}";
    return out;
}

std::string reason_json(std::string_view reason) {
    std::string out = "{\"reason\":";
    append_json_string(out, reason);
    out += "}";
    return out;
}

// Holds the one running download of a model; letting go frees the model.
class ModelDownloads::Claim {
public:
    Claim(ModelDownloads& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    // Frees the id on every way out, early returns and exceptions included. The owner must still
    // be alive at this point.
    ~Claim() { owner_.release(id_); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    ModelDownloads& owner_;
    std::string id_;
};

std::shared_ptr<ModelDownloads> ModelDownloads::create(std::filesystem::path data_dir, std::shared_ptr<HttpClient> http,
                                                       EventSink& events, DownloadSettings settings) {
    return std::make_shared<ModelDownloads>(CreateKey{}, std::move(data_dir), std::move(http), events,
                                            std::move(settings));
}

ModelDownloads::ModelDownloads(CreateKey, std::filesystem::path data_dir, std::shared_ptr<HttpClient> http,
                               EventSink& events, DownloadSettings settings)
    : data_dir_(std::move(data_dir)), http_(std::move(http)), events_(events), settings_(std::move(settings)) {}

std::unique_ptr<ModelDownloads::Claim> ModelDownloads::claim(const std::string& id) {
    std::lock_guard guard(lock_);
    // insert() reports false in second when the id is already there; test and entry happen under
    // one lock, so two callers cannot both win.
    if (!running_.insert(id).second) return nullptr;
    return std::make_unique<Claim>(*this, id);
}

// Takes lock_, which is not recursive, so a Claim must not be let go while that lock is held.
void ModelDownloads::release(const std::string& id) {
    std::lock_guard guard(lock_);
    running_.erase(id);
}

void ModelDownloads::start(std::string id) {
    auto claimed = claim(id);
    if (!claimed) {
        log_line("download do modelo " + id + " já em andamento; o pedido segue o download atual");
        return;
    }
    try {
        // self keeps the object alive for the detached thread. The lambda is mutable because it
        // moves the claim out of its own capture. If the thread cannot be created, the lambda is
        // destroyed with the claim inside, and the id is free again before the handler runs.
        std::thread([self = shared_from_this(), id, claimed = std::move(claimed)]() mutable {
            self->run_worker(id, std::move(claimed));
        }).detach();
    } catch (const std::system_error& error) {
        const std::string text = error.what();
        log_line("falha ao baixar modelo " + id + ": " + text);
        events_.emit("model-download-error", reason_json("falha ao baixar modelo: " + text));
    }
}

Result<void> ModelDownloads::download_model_file(std::string_view id) {
    auto claimed = claim(std::string(id));
    if (!claimed) return fail("o modelo " + std::string(id) + " já está sendo baixado");
    return download_claimed(id, claimed);
}

void ModelDownloads::run_worker(const std::string& id, std::unique_ptr<Claim> claimed) {
    auto done = download_claimed(id, claimed);
    // Let go before the error is reported, so that a listener that retries at once is not taken
    // for a second request. After a success the claim is already empty and this does nothing.
    claimed.reset();
    if (!done) {
        log_line("falha ao baixar modelo " + id + ": " + done.error());
        events_.emit("model-download-error", reason_json("falha ao baixar modelo: " + done.error()));
    }
}

// Takes the claim by reference in order to release it before the success event; on failure it
// stays with the caller.
Result<void> ModelDownloads::download_claimed(std::string_view id, std::unique_ptr<Claim>& claimed) {
    auto path = model_path(data_dir_, id);
    if (!path) return fail(path.error());
    // model_path() has already failed for an unknown id, so the row exists here.
    const ModelSpec& spec = *find_model(id);
    auto part = *path;
    // "ggml-base-q5_1.bin" becomes "ggml-base-q5_1.part" in the same folder, which keeps the later
    // rename within one file system.
    part.replace_extension("part");
    const std::string url = settings_.repository_url + "/whisper.cpp/resolve/main/ggml-" + std::string(id) + ".bin";
    log_line("baixando modelo " + std::string(id) + " de " + url);

    PartFileSink sink(part, id, events_, settings_.expected_file(spec));
    HttpGetRequest request;
    request.url = url;
    request.limits.connect_timeout = settings_.connect_timeout;
    request.limits.idle_timeout = settings_.idle_timeout;
    request.limits.max_redirects = kMaxRedirects;
    request.limits.https_only = settings_.https_only;

    auto fetched = http_->get(request, sink);
    if (fetched) fetched = sink.finish();
    if (!fetched) {
        // Closes the file when the transfer itself failed; after a failure in finish() it is
        // usually closed already.
        sink.close_quietly();
        // A wrong file must not be mistaken for a partial one worth keeping.
        if (sink.mismatch()) {
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
        }
        return fetched;
    }

    std::error_code error;
    // Replaces a model of that name in one step: a reader opening the path gets the old file or
    // the complete new one.
    std::filesystem::rename(part, *path, error);
    if (error) return fail(os_error_text(error.value()));
    sync_folder(path->parent_path());
    // Freed before the 100 percent event, so a listener that reacts to it finds no download
    // running.
    claimed.reset();

    events_.emit("model-download-progress", download_progress_json(id, 100, sink.total_bytes(), sink.total_bytes()));
    log_line("modelo " + std::string(id) + " baixado: " + path->string());
    return {};
}

}  // namespace murenta
