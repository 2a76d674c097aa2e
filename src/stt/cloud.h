// Cloud transcription: Google's generateContent and OpenAI-compatible
// /audio/transcriptions, with the user's active and backup keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/http_client.h"

namespace murenta {

// What the cloud calls read of one stored key (a copy).
struct CloudKeyView {
    std::string id;
    std::string label;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    // Stored, but protected by another user's or machine's secret: api_key is
    // empty, and the key is reported as one that cannot be opened.
    bool sealed = false;
};

// The keys and the choice of active and backup key (a copy).
struct CloudKeysView {
    std::vector<CloudKeyView> keys;
    std::optional<std::string> active_key_id;
    std::optional<std::string> backup_key_id;
};

struct CloudLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    // A request ends after this long in all, so a silent service cannot keep
    // a dictation waiting for ever.
    std::chrono::milliseconds total_timeout{60'000};
};

inline constexpr std::string_view kMultipartBoundary = "murenta-boundary-9f3a2c";
inline constexpr std::uint64_t kMaxCloudAnswerBytes = 10'485'760;

// Pure pieces of the requests and answers, exposed for tests.
// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ kept, blank as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);
// {"contents":[{"parts":[{"inline_data":{"data":…,"mime_type":"audio/wav"}}]}],"generationConfig":{"temperature":0.0}}
std::string google_request_body(std::span<const std::uint8_t> wav);
// The multipart upload: file, model, and language unless it is "" or "auto".
std::string openai_request_body(std::span<const std::uint8_t> wav, std::string_view model, std::string_view language);
// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first count Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count);

// Blocking, any thread, no lock held. One request with one key; the text, or
// the user's sentence (never holding the API key).
Result<std::string> transcribe_cloud(HttpClient& http, std::string_view provider, std::string_view base_url,
                                     std::string_view api_key, std::string_view model, std::string_view language,
                                     std::span<const float> samples, const CloudLimits& limits = {});

// Blocking, any thread, no lock held. The active key, then the backup key;
// the first text, or "chave '{label}': {error}" of the last key tried, or
// "nenhuma chave de API configurada". A sealed key is not sent: its error is
// "a chave de API não pôde ser aberta".
Result<std::string> transcribe_with_cloud_keys(HttpClient& http, const CloudKeysView& cloud,
                                               std::span<const float> samples, std::string_view language,
                                               const CloudLimits& limits = {});

}  // namespace murenta
