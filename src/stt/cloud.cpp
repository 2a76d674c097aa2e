/*
 * Sends recorded samples to a transcription service over HTTP and returns the text or a failure
 * sentence. transcribe_with_cloud_keys tries the chosen keys in turn through transcribe_cloud,
 * which checks its inputs, picks one of two request forms by provider name and removes the key
 * from the failure text. Both forms encode the samples as WAV, post a body and pass the reply to
 * read_answer, which yields parsed JSON or an error. No state is kept between calls.
 */
#include "stt/cloud.h"

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/log.h"
#include "core/utf8.h"
#include "stt/text_cleanup.h"
#include "stt/wav.h"

namespace murenta {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// Counts code points, not bytes: the quoted piece of an error body can take up to 1200 bytes.
constexpr std::size_t kStatusBodyScalars = 300;

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` matches at every position, so the loop below would insert `to` without end.
    if (from.empty()) return;
    // The search resumes behind the inserted text. Otherwise a key such as "chave" would be found
    // again inside "[chave omitida]" and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A text from outside (the HTTP layer, a service) loses every copy of the key.
std::string without_key(std::string text, std::string_view api_key) {
    replace_all(text, api_key, "[chave omitida]");
    // The Google address carries the key in encoded form, so an error that quotes it shows "a%2Bb"
    // for the key "a+b", which the first pass cannot match.
    replace_all(text, form_encode(api_key), "[chave omitida]");
    return text;
}

struct AnswerTexts {
    std::string_view call_failure;  // followed by the HTTP layer's text
    std::string_view status;        // followed by "{status}: {body}"
};

// The failure texts carry outside text (the HTTP layer's, the service's, the
// JSON reader's quoting the body); transcribe_cloud scrubs them all on the
// way out.
Result<nlohmann::json> read_answer(Result<HttpAnswer> sent, const AnswerTexts& texts, std::string_view api_key) {
    if (!sent) return fail(std::string(texts.call_failure) + sent.error());
    const HttpAnswer& answer = *sent;
    // Comes before the status test, so a reply with a read error fails even when its status is
    // 200.
    if (!answer.read_error.empty()) return fail(answer.read_error);
    if (answer.body.size() > kMaxCloudAnswerBytes) {
        return fail("a resposta passa do limite de " + std::to_string(kMaxCloudAnswerBytes) + " bytes");
    }
    // Repaired before parsing because the JSON reader throws on invalid UTF-8, and first_scalars
    // below counts on valid text.
    const std::string body = lossy_utf8(answer.body);
    if (answer.status != 200) {
        // Scrubbed before the cut too, which could leave a piece of the key.
        return fail(std::string(texts.status) + std::to_string(answer.status) + ": " +
                    first_scalars(without_key(body, api_key), kStatusBodyScalars));
    }
    try {
        // Throws on malformed input, an empty body included; the catch turns that into an ordinary
        // failure.
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return fail("resposta inválida: " + std::string(error.what()));
    }
}

HttpLimits cloud_http_limits(const CloudLimits& limits) {
    HttpLimits http;
    http.connect_timeout = limits.connect_timeout;
    http.total_timeout = limits.total_timeout;
    http.max_body_bytes = kMaxCloudAnswerBytes;
    // No redirects: a request carries the key and the recording, and both stay
    // with the address the user gave.
    http.max_redirects = 0;
    return http;
}

Result<std::string> transcribe_google(HttpClient& http, std::string_view base, std::string_view api_key,
                                      std::string_view model, std::span<const float> samples,
                                      const CloudLimits& limits) {
    const auto wav = encode_wav(samples);
    // Goes to the log on the next line, so the key is appended only later, in request.url.
    const std::string address = std::string(base) + "/models/" + std::string(model) + ":generateContent";
    log_line("transcrevendo na nuvem (google): " + address + " (modelo " + std::string(model) + ")");

    HttpPostRequest request;
    // Encoding keeps a '&' or '#' inside the key from ending the parameter early.
    request.url = address + (address.find('?') == std::string::npos ? "?" : "&") + "key=" + form_encode(api_key);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = google_request_body(wav);
    request.limits = cloud_http_limits(limits);

    auto json = read_answer(http.post(request), {"falha na chamada ao Google: ", "Google retornou "}, api_key);
    if (!json) return fail(json.error());

    std::string text;
    const auto& root = *json;
    // Every level is tested for its type before use, because get_ref throws on a wrong one. A
    // reply of another shape is not an error here: it leaves `text` empty and fails at the end.
    if (root.is_object()) {
        const auto candidates = root.find("candidates");
        if (candidates != root.end() && candidates->is_array()) {
            for (const auto& candidate : *candidates) {
                if (!candidate.is_object()) continue;
                const auto content = candidate.find("content");
                if (content == candidate.end() || !content->is_object()) continue;
                const auto parts = content->find("parts");
                if (parts == content->end() || !parts->is_array()) continue;
                for (const auto& part : *parts) {
                    if (!part.is_object()) continue;
                    const auto piece = part.find("text");
                    if (piece == part.end() || !piece->is_string()) continue;
                    // Pieces of all candidates and parts are joined in reply order. " Olá" and
                    // "mundo " give "Olá mundo ", and the final trim drops the last blank.
                    text += trim_white_space(piece->get_ref<const std::string&>());
                    text += ' ';
                }
            }
        }
    }
    std::string result(trim_white_space(text));
    // A reply with only blank pieces is a failure too, so the caller goes on to the backup key.
    if (result.empty()) return fail("resposta do Google sem texto");
    return result;
}

Result<std::string> transcribe_openai(HttpClient& http, std::string_view base, std::string_view api_key,
                                      std::string_view model, std::string_view language,
                                      std::span<const float> samples, const CloudLimits& limits) {
    const auto wav = encode_wav(samples);
    const std::string address = std::string(base) + "/audio/transcriptions";
    log_line("transcrevendo na nuvem (openai-compat): " + address + " (modelo " + std::string(model) + ")");

    HttpPostRequest request;
    request.url = address;
    // Here the key travels in a header and not in the address, so `address` serves both as URL and
    // as log text.
    request.headers = {{"Authorization", "Bearer " + std::string(api_key)},
                       {"Content-Type", "multipart/form-data; boundary=" + std::string(kMultipartBoundary)}};
    request.body = openai_request_body(wav, model, language);
    request.limits = cloud_http_limits(limits);

    auto json = read_answer(http.post(request), {"falha na chamada à API: ", "API retornou "}, api_key);
    if (!json) return fail(json.error());
    const auto& root = *json;
    if (root.is_object()) {
        const auto text = root.find("text");
        if (text != root.end() && text->is_string()) {
            // A blank "text" field counts as success with an empty result, unlike in
            // transcribe_google, so the backup key is not tried after it.
            return std::string(trim_white_space(text->get_ref<const std::string&>()));
        }
    }
    return fail("resposta da API sem campo 'text'");
}

}  // namespace

std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // `char` may be signed; without the cast a byte above 0x7F could give a negative index
        // into `digits`. Bytes are encoded one by one, so "é" (C3 A9) becomes "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
            b == '.' || b == '_') {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0F]);
        }
    }
    return out;
}

std::string google_request_body(std::span<const std::uint8_t> wav) {
    // This piece ends with the opening quote of the data value and the last piece starts with its
    // closing quote, so the two must be changed together.
    std::string body = R"({"contents":[{"parts":[{"inline_data":{"data":")";
    body += base64_encode(wav);  // the Base64 alphabet needs no JSON escapes
    body += R"(","mime_type":"audio/wav"}}]}],"generationConfig":{"temperature":0.0}})";
    return body;
}

std::string openai_request_body(std::span<const std::uint8_t> wav, std::string_view model, std::string_view language) {
    const std::string separator = "--" + std::string(kMultipartBoundary) + std::string(kCrlf);
    std::string body;
    body.reserve(wav.size() + 512);
    body += separator;
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: audio/wav\r\n\r\n";
    body.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    // This line break belongs to the boundary that follows, not to the audio. Without it the
    // separator would not start on its own line and the part would not end.
    body += kCrlf;
    body += separator;
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model;
    body += kCrlf;
    if (!language.empty() && language != "auto") {
        body += separator;
        body += "Content-Disposition: form-data; name=\"language\"\r\n\r\n";
        body += language;
        body += kCrlf;
    }
    body += "--" + std::string(kMultipartBoundary) + "--\r\n";
    return body;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t bad = 0;
        // A length of 0 marks an invalid sequence, and `bad` then says how many bytes to step
        // over. The loop relies on that being at least 1 to move on.
        const std::size_t length = utf8_sequence_length(bytes, at, &bad);
        if (length > 0) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            // The three bytes of U+FFFD stand in for the whole skipped run, so the result can be
            // longer than the input.
            out += "\xEF\xBF\xBD";
            at += bad;
        }
    }
    return out;
}

std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // For "ação" and a count of 2, `at` moves by 1 for "a" and 2 for "ç", giving the first 3
    // bytes. A shorter text comes back whole.
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const std::size_t length = utf8_sequence_length(text, at);
        at += length > 0 ? length : 1;
    }
    return std::string(text.substr(0, at));
}

Result<std::string> transcribe_cloud(HttpClient& http, std::string_view provider, std::string_view base_url,
                                     std::string_view api_key, std::string_view model, std::string_view language,
                                     std::span<const float> samples, const CloudLimits& limits) {
    // Trimming serves only this test; the key is sent as given.
    if (trim_white_space(api_key).empty()) return fail("chave de API vazia");
    // A line break would let the text add headers or form parts of its own.
    if (has_line_break(api_key)) return fail("a chave de API não pode conter quebra de linha");
    if (has_line_break(model)) return fail("o nome do modelo não pode conter quebra de linha");
    if (has_line_break(language)) return fail("o idioma não pode conter quebra de linha");

    // Both request forms append a path that starts with '/', so a base ending in "v1//" is cut to
    // "v1" first.
    std::string_view base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Only the exact name "google" selects the first form; any other provider name takes the
    // OpenAI-compatible one. The language is not passed on to Google.
    auto text = provider == "google" ? transcribe_google(http, base, api_key, model, samples, limits)
                                     : transcribe_openai(http, base, api_key, model, language, samples, limits);
    // The reader may quote part of a character; the text ends up in
    // settings.json, which must stay valid UTF-8.
    if (!text) return fail(lossy_utf8(without_key(text.error(), api_key)));
    return text;
}

Result<std::string> transcribe_with_cloud_keys(HttpClient& http, const CloudKeysView& cloud,
                                               std::span<const float> samples, std::string_view language,
                                               const CloudLimits& limits) {
    // Gives null for an unset id and for one that matches no stored key. The pointers lead into
    // cloud.keys, which stays unchanged during the call.
    const auto find_key = [&](const std::optional<std::string>& id) -> const CloudKeyView* {
        if (!id) return nullptr;
        for (const auto& key : cloud.keys) {
            if (key.id == *id) return &key;
        }
        return nullptr;
    };
    std::vector<const CloudKeyView*> to_try;
    if (const auto* active = find_key(cloud.active_key_id)) to_try.push_back(active);
    if (const auto* backup = find_key(cloud.backup_key_id)) {
        // A key chosen as both active and backup is tried once. If the active id finds nothing,
        // the backup is the first and only try.
        if (to_try.empty() || to_try.front()->id != backup->id) to_try.push_back(backup);
    }
    if (to_try.empty()) return fail("nenhuma chave de API configurada");

    std::string last_error;
    // The limits hold for each request, so with the default ones two silent services can take 120
    // seconds together.
    for (const CloudKeyView* key : to_try) {
        log_line("tentando chave de API: " + key->label + " (" + key->provider + ")");
        // A sealed key counts as a failed try, so the loop still reaches the backup.
        auto text = key->sealed ? Result<std::string>(fail("a chave de API não pôde ser aberta"))
                                : transcribe_cloud(http, key->provider, key->base_url, key->api_key, key->model,
                                                   language, samples, limits);
        if (text) return text;
        // Overwritten by each failure: when both keys fail, the caller sees the backup's error and
        // the active key's is only in the log.
        last_error = "chave '" + key->label + "': " + text.error();
        log_line("falha na chave " + key->label + ": " + text.error());
    }
    return fail(last_error);
}

}  // namespace murenta
