/*
 * Finds embedded files by path, decodes them and chooses what answers a page request. serve_asset
 * turns the request into candidate paths and tries each through AssetSource::get, which looks up
 * the entry and runs its stream through decode_brotli. Files and page hashes share one lookup,
 * find_in. Lookups only read the table and each decode has its own decoder and buffers, so calls
 * share no changing state.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace murenta {
namespace {

constexpr std::size_t kBufferSize = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The decoder reports its own failed allocations as stream errors; those must
// not pass for a malformed file.
bool is_out_of_memory(BrotliDecoderErrorCode code) {
    // Brotli's error codes are negative, so the bound that looks like the upper end is the one
    // nearest zero.
    return code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
           code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES;
}

template <typename Entry>
const Entry* find_in(std::span<const Entry> entries, const PathIndex& index,
                     std::string_view path) noexcept {
    // Both sizes become divisors in candidate_slot, so an empty table has to be answered before
    // hashing.
    if (entries.empty() || index.displacements.empty()) return nullptr;
    const std::size_t slot = candidate_slot(index, path, entries.size());
    const Entry& candidate = entries[slot];
    // An unknown path also hashes to some slot; only this comparison tells it from a stored one.
    return candidate.path == path ? &candidate : nullptr;
}

// Folds ASCII letters only, so the locale has no influence: "LOGO.PNG" ends with ".png".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](char a, char b) {
                          auto lower = [](char c) {
                              return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                          };
                          return lower(a) == lower(b);
                      });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored,
                                                       std::size_t expected_size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) throw std::bad_alloc();

    std::vector<std::uint8_t> out;
    // Only a capacity hint: the decoded length is never compared with expected_size, and a figure
    // too low costs reallocations, not data.
    out.reserve(std::max(expected_size, stored.size()));

    std::array<std::uint8_t, kBufferSize> in_buffer{};
    std::array<std::uint8_t, kBufferSize> out_buffer{};
    std::size_t consumed = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = in_buffer.data();

    for (;;) {
        // Refills only once the decoder has used up the previous chunk, since refilling overwrites
        // the buffer. A stream of 9,000 bytes goes in as 4,096, 4,096 and 808.
        if (available_in == 0 && consumed < stored.size()) {
            const std::size_t n = std::min(kBufferSize, stored.size() - consumed);
            std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(consumed), n, in_buffer.begin());
            consumed += n;
            available_in = n;
            next_in = in_buffer.data();
        }
        std::size_t available_out = out_buffer.size();
        std::uint8_t* next_out = out_buffer.data();
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Runs before the result is examined, because the call that reports success or asks for
        // input may also have produced bytes.
        out.insert(out.end(), out_buffer.data(), next_out);

        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Anything after the end of the stream means this is not one clean stream.
                if (available_in != 0 || consumed != stored.size()) return std::nullopt;
                return out;
            // Input may be left over here; the next round keeps it and offers an emptied output
            // buffer.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // Empty input ends here too, on the first round.
                if (consumed == stored.size()) return std::nullopt;  // ended early
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                if (is_out_of_memory(BrotliDecoderGetErrorCode(decoder.get()))) throw std::bad_alloc();
                return std::nullopt;
        }
    }
}

const EmbeddedAsset* AssetSource::find(std::string_view path) const noexcept {
    return find_in(table_.embedded_assets, table_.asset_index, path);
}

// Nothing means either an unknown path or a stream that does not decode; callers cannot tell
// which.
std::optional<std::vector<std::uint8_t>> AssetSource::get(std::string_view path) const {
    const EmbeddedAsset* asset = find(path);
    if (!asset) return std::nullopt;
    return decode_brotli(asset->stored, asset->decoded_size);
}

// The returned strings are views into the table's storage, so that must outlive them.
std::vector<std::string_view> AssetSource::hashes_for_page(std::string_view path) const {
    std::vector<std::string_view> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
    if (const PageHashes* page = find_in(table_.page_hashes, table_.page_index, path)) {
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    }
    return hashes;
}

std::string_view mime_type_for(std::string_view path) {
    struct Known {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr std::array<Known, 19> known{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The leading dot keeps entries from matching each other's files, so their order does not
    // matter: "app.mjs" ends in "mjs", not ".js", and "app.js.map" matches only ".map".
    for (const Known& k : known) {
        if (ends_with_ci(name, k.extension)) return k.mime;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view request_path) {
    std::string_view path = request_path;
    // Comes before the empty check, so that "/" turns into "index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) path = "index.html";
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);

    const std::string base = "/" + std::string(path);
    // For "/about/" these are "/about", "/about.html", "/about/index.html" and "/index.html". The
    // last makes an unknown path receive the page instead of a failure.
    const std::array<std::string, 4> tries{base, base + ".html", base + "/index.html", "/index.html"};
    for (const std::string& candidate : tries) {
        if (auto bytes = source.get(candidate)) {
            // The type follows the path that answered, not the request: "/about" served from
            // "/about.html" goes out as text/html.
            return ServedAsset{candidate, std::move(*bytes), mime_type_for(candidate)};
        }
    }
    return std::nullopt;
}

}  // namespace murenta
