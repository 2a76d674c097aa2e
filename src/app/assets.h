// The page files compiled into the program, and how the shell serves them.
// Every file is kept as one Brotli stream and decoded afresh on each request,
// so nothing of the interface is read from the disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/path_hash.h"

namespace murenta {

// One embedded file: its path ("/" + path under the dist folder), its Brotli
// stream and the size it decodes to.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> stored;
    std::size_t decoded_size = 0;
};

// The content-security hashes of one page's own inline scripts and styles.
struct PageHashes {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// A generated table: entries in slot order, each findable through its index.
struct AssetTable {
    std::span<const EmbeddedAsset> embedded_assets;
    PathIndex asset_index;
    std::span<const std::string_view> script_hashes;  // apply to every page
    std::span<const PageHashes> page_hashes;
    PathIndex page_index;
};

// The table built from ui/dist (generated source, library murenta_assets).
const AssetTable& embedded_asset_table();

// Decodes one whole Brotli stream through 4,096-byte buffers. Nothing when the
// stream is malformed, ends early or has bytes after its end. Running out of
// memory throws std::bad_alloc.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stored,
                                                       std::size_t expected_size);

// Read-only view of a table; safe to use from any number of threads at once.
class AssetSource {
public:
    explicit AssetSource(const AssetTable& table) : table_(table) {}  // copies the views only

    void prepare() const {}

    // The decoded content of exactly this path, as a fresh buffer the caller owns.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

    // Every entry with its stored (still compressed) content, in stored order.
    std::span<const EmbeddedAsset> list() const { return table_.embedded_assets; }

    // The script hashes, then the page's own hashes when the table holds the page.
    std::vector<std::string_view> hashes_for_page(std::string_view path) const;

    // Exact byte-for-byte lookup: one hash, one comparison, no allocation.
    const EmbeddedAsset* find(std::string_view path) const noexcept;

private:
    AssetTable table_;
};

// The media type sent with a file, chosen by its extension.
std::string_view mime_type_for(std::string_view path);

struct ServedAsset {
    std::string path;  // the table path that answered
    std::vector<std::uint8_t> bytes;
    std::string_view mime;
};

// The shell's answer to a request path: one trailing "/" removed, empty means
// the page; then the path, path + ".html", path + "/index.html" and finally
// "/index.html". Nothing only when even the page is missing.
std::optional<ServedAsset> serve_asset(const AssetSource& source, std::string_view request_path);

}  // namespace murenta
