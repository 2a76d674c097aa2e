// The catalogue of local speech models, where their files live, and their download.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"

namespace murenta {

struct ModelSpec {
    std::string_view id;
    std::string_view name;
    std::string_view file_name;
    std::string_view size_label;
    // What the published file must be, checked before it is installed.
    std::uint64_t size_bytes;
    std::string_view sha256_hex;
};

// In this order: the status list follows it and the pipeline loads the first
// installed row.
inline constexpr std::array<ModelSpec, 2> MODEL_CATALOG{{
    {"base-q5_1", "Whisper Base Q5 (rápido)", "ggml-base-q5_1.bin", "~57 MB · recomendado", 59'707'625,
     "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
    {"small-q5_1", "Whisper Small Q5 (preciso)", "ggml-small-q5_1.bin", "~181 MB · mais lento", 190'085'487,
     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
}};

// The catalogue row of id (whole, case-sensitive), or null.
const ModelSpec* find_model(std::string_view id);

// The build's model repository base address (https, no trailing "/").
extern const std::string_view MODEL_REPOSITORY_URL;

// Any thread. data_dir/models/<file name>, creating the models folder with its
// parents. Fails with "modelo desconhecido: {id}" before touching the disk, or
// with the file system's text.
Result<std::filesystem::path> model_path(const std::filesystem::path& data_dir, std::string_view id);

// Any thread. model_path succeeds and something exists at that path.
bool is_model_installed(const std::filesystem::path& data_dir, std::string_view id);

// Pure helpers of the download, exposed for tests.
// Content-Length as an unsigned 64-bit decimal with an optional leading "+";
// anything else (empty, other characters, too large) gives 0.
std::uint64_t parse_content_length(std::string_view value);
// Lower-case hexadecimal SHA-256 of bytes; empty when libcrypto cannot be
// loaded (the first call in the process loads it).
std::string sha256_hex(std::string_view bytes);
// {"modelId":…,"percent":…,"downloadedBytes":…,"totalBytes":…}
std::string download_progress_json(std::string_view model_id, std::uint32_t percent, std::uint64_t downloaded_bytes,
                                   std::uint64_t total_bytes);
// {"reason":…}
std::string reason_json(std::string_view reason);

struct FileCheck {
    std::uint64_t size_bytes = 0;
    std::string sha256_hex;
};

struct DownloadSettings {
    std::string repository_url{MODEL_REPOSITORY_URL};
    // The address and every redirect must be https.
    bool https_only = true;
    // The file a model must turn out to be; the catalogue's row by default.
    std::function<FileCheck(const ModelSpec&)> expected_file = [](const ModelSpec& spec) {
        return FileCheck{spec.size_bytes, std::string(spec.sha256_hex)};
    };
    std::chrono::milliseconds connect_timeout{10'000};
    // A download ends when no byte arrives for this long (no total limit).
    std::chrono::seconds idle_timeout{30};
};

// Model downloads of one data directory, at most one running per model.
// Shared: each download thread keeps it alive until it ends.
class ModelDownloads : public std::enable_shared_from_this<ModelDownloads> {
public:
    // events must outlive every download (the application's event service).
    static std::shared_ptr<ModelDownloads> create(std::filesystem::path data_dir, std::shared_ptr<HttpClient> http,
                                                  EventSink& events, DownloadSettings settings = {});

    // Main thread; returns at once. Starts a detached thread that downloads id
    // and reports a failure as "model-download-error"; success is the final
    // "model-download-progress" with percent 100. While id is downloading
    // already, a second request joins it (it only logs).
    void start(std::string id);

    // Blocks until the download has ended; no lock of the caller's held.
    // Fails with "o modelo {id} já está sendo baixado" while another download
    // of id runs; otherwise as the download does (texts without the
    // "falha ao baixar modelo: " prefix, which start() adds).
    Result<void> download_model_file(std::string_view id);

private:
    struct CreateKey {
        explicit CreateKey() = default;
    };

public:
    // Through create() only: the download threads share the object.
    ModelDownloads(CreateKey, std::filesystem::path data_dir, std::shared_ptr<HttpClient> http, EventSink& events,
                   DownloadSettings settings);

private:
    class Claim;
    std::unique_ptr<Claim> claim(const std::string& id);
    void release(const std::string& id);
    Result<void> download_claimed(std::string_view id, std::unique_ptr<Claim>& claim);
    void run_worker(const std::string& id, std::unique_ptr<Claim> claim);

    std::filesystem::path data_dir_;
    std::shared_ptr<HttpClient> http_;
    EventSink& events_;
    DownloadSettings settings_;
    std::mutex lock_;
    std::set<std::string, std::less<>> running_;
};

}  // namespace murenta
