/*
 * Checks asset lookup, Brotli decoding, the serving fallback, script hashes and media types
 * against three kinds of table: the one built from the real dist folder, a small fixture table,
 * and one-entry tables made on the spot to carry damaged streams. The tests for the real table
 * compare it with the files on disk and read bundle names from the table itself, so most of them
 * do not depend on the exact file names. Helpers throw when an asset they need is absent, which
 * ends that test instead of letting it go on with nothing.
 */
#include "app/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace murenta::testing {
const AssetTable& fixture_asset_table();
}

namespace murenta {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a Content-Security-Policy source expression; the single quotes are part of the syntax, so
// they belong to the compared text.
std::string sha256_source_expression(const Bytes& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
    std::string base64(64, '\0');
    // EVP_EncodeBlock also writes a terminating NUL but leaves it out of its return value. The
    // 32-byte digest needs 44 characters plus that NUL, which fits in the 64 bytes, and the resize
    // then cuts the string to 44.
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size))));
    return "'sha256-" + base64 + "'";
}

// The window size a Brotli stream declares in its first bits.
int declared_window_bits(std::span<const std::uint8_t> stream) {
    // The stream must hold at least one byte. A first byte of 0x0b, for example, has bit 0 set and
    // gives n = (0x0b >> 1) & 7 = 5, so the window is 17 + 5 = 22 bits, the value the tests
    // expect.
    const std::uint8_t b = stream[0];
    if ((b & 1) == 0) return 16;
    const int n = (b >> 1) & 7;
    if (n != 0) return 17 + n;
    const int m = (b >> 4) & 7;
    return m == 0 ? 17 : 8 + m;
}

// A second match is reported as a failure but does not stop the search, so the last match is
// returned. No match at all throws, because there is no entry to refer to.
const EmbeddedAsset& only_asset_ending(const AssetSource& source, std::string_view extension) {
    const EmbeddedAsset* found = nullptr;
    for (const EmbeddedAsset& a : source.list()) {
        if (a.path.ends_with(extension)) {
            EXPECT_EQ(found, nullptr) << "more than one " << extension << ": " << a.path;
            found = &a;
        }
    }
    if (!found) throw std::runtime_error("no asset ending in " + std::string(extension));
    return *found;
}

// ---- The real table, built from ui/dist --------------------------------------

class BuiltAssets : public ::testing::Test {
protected:
    AssetSource source{embedded_asset_table()};
};

// The page's own script, the one the page names; the renderer is fetched by it.
const EmbeddedAsset& page_script(const AssetSource& source) {
    const auto page = source.get("/index.html");
    if (!page) throw std::runtime_error("no page");
    const std::string markup(page->begin(), page->end());
    // The match needs the whole attribute, src="..." in double quotes with the table path exactly
    // as stored, so a script that is merely mentioned elsewhere in the markup is not taken for the
    // page's own.
    for (const EmbeddedAsset& a : source.list())
        if (a.path.ends_with(".js") && markup.find("src=\"" + std::string(a.path) + "\"") != std::string::npos) return a;
    throw std::runtime_error("the page names no script of the table");
}

TEST_F(BuiltAssets, HoldsThePageItsTwoScriptsAndOneStyleSheet) {
    std::set<std::string> paths;
    for (const EmbeddedAsset& a : source.list()) paths.insert(std::string(a.path));
    std::set<std::string> files;
    // Relative file names get a leading "/" to take the form of table paths. Comparing the two
    // sets then catches both a file that was not embedded and an entry whose file is gone.
    for (const auto& e : fs::recursive_directory_iterator(MURENTA_UI_DIST))
        if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), MURENTA_UI_DIST).generic_string());
    EXPECT_EQ(paths, files);
    EXPECT_TRUE(paths.contains("/index.html"));
    std::vector<std::string> scripts;
    for (const std::string& path : paths)
        if (path.ends_with(".js")) scripts.push_back(path);
    // Together with the two name checks below this fixes the whole set: one index- script that the
    // page names and one drawPage- script, with no room for a third.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(std::string(page_script(source).path).starts_with("/assets/index-"));
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(), [](const std::string& p) { return p.starts_with("/assets/drawPage-"); }), 1);
    EXPECT_TRUE(only_asset_ending(source, ".css").path.starts_with("/assets/index-"));
}

TEST_F(BuiltAssets, EveryEntryDecodesToItsFileThroughA22BitWindow) {
    for (const EmbeddedAsset& a : source.list()) {
        SCOPED_TRACE(std::string(a.path));
        // The leading "/" is dropped first, since joining an absolute path with the / operator
        // would discard MURENTA_UI_DIST and read from the file system's root.
        const std::string file = read_file(fs::path(MURENTA_UI_DIST) / std::string(a.path.substr(1)));
        const auto decoded = source.get(a.path);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size(), file.size());
        EXPECT_EQ(a.decoded_size, file.size());
        EXPECT_EQ(text(*decoded), file);
        // Strictly smaller: a file in the dist folder that Brotli cannot shrink, such as a very
        // tiny or already compressed one, would fail here.
        EXPECT_LT(a.stored.size(), file.size());
        EXPECT_EQ(declared_window_bits(a.stored), 22);
    }
}

TEST_F(BuiltAssets, EachGetDecodesAFreshBuffer) {
    auto first = source.get("/index.html");
    auto second = source.get("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Both results are alive at this point, so different addresses prove separate storage rather
    // than a buffer that was freed and used again.
    EXPECT_NE(first->data(), second->data());
}

TEST_F(BuiltAssets, LookupsAreExact) {
    EXPECT_NE(source.find("/index.html"), nullptr);
    for (std::string_view path : {"/index.htm", "index.html", "/INDEX.HTML", "/Index.html", "/index.html/",
                                  "/index.html ", "", "/", "/assets"}) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(source.find(path), nullptr);
        EXPECT_FALSE(source.get(path).has_value());
    }
    // "/index.html" has 11 characters, so a length of 12 takes in the NUL. The lookup must compare
    // by length and not stop at the NUL as a C string would.
    EXPECT_EQ(source.find(std::string_view("/index.html\0", 12)), nullptr);
}

TEST_F(BuiltAssets, TheOneScriptHashIsTheDigestOfThePagesDecodedScript) {
    const EmbeddedAsset& script = page_script(source);
    const auto decoded = source.get(script.path);
    ASSERT_TRUE(decoded.has_value());
    const std::string expected = sha256_source_expression(*decoded);
    // The opening quote and "sha256-" make 8 characters, the base64 digest 44 and the closing
    // quote 1, which gives 53.
    ASSERT_EQ(expected.size(), 53u);

    // Page names the table does not hold, even the empty one, must still yield the script's hash.
    for (std::string_view page : {"/index.html", "/nao-existe.html", "", "index.html"}) {
        SCOPED_TRACE(std::string(page));
        const auto hashes = source.hashes_for_page(page);
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(hashes[0], expected);
    }
}

TEST_F(BuiltAssets, TheShellServesWithTheFallbackChainAndMediaTypes) {
    // Both names are read from the table, so a new build that renames the bundles leaves the cases
    // below valid.
    const std::string script(page_script(source).path);
    const std::string style(only_asset_ending(source, ".css").path);
    struct Case {
        std::string request, served, mime;
    };
    const std::vector<Case> cases{
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},         // the ".html" try
        {"/historico", "/index.html", "text/html"},     // a view name: the page
        {"/index.htm", "/index.html", "text/html"},
        {script, script, "text/javascript"},
        {script.substr(1), script, "text/javascript"},  // no leading "/"
        {style, style, "text/css"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto served = serve_asset(source, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->mime, c.mime);
        // The path alone could be right while the body came from another entry, so the bytes are
        // compared with a direct get of the expected path.
        EXPECT_EQ(text(served->bytes), text(*source.get(c.served)));
    }
}

// ---- A small fixture table --------------------------------------------------

class FixtureAssets : public ::testing::Test {
protected:
    AssetSource source{testing::fixture_asset_table()};
};

TEST_F(FixtureAssets, EveryStoredPathIsFoundInItsOwnSlot) {
    const auto entries = source.list();
    ASSERT_EQ(entries.size(), 10u);
    // Compares addresses, not contents: find must land on the very entry that list shows, which a
    // second entry with equal bytes could not satisfy.
    for (const EmbeddedAsset& a : entries) EXPECT_EQ(source.find(a.path), &a) << a.path;
    EXPECT_NE(source.find("/notas/a\xc3\xa7\xc3\xa3o.txt"), nullptr);  // UTF-8 path, byte for byte
}

TEST_F(FixtureAssets, FallbackTriesHtmlThenIndexThenThePage) {
    struct Case {
        const char* request;
        const char* served;
    };
    // "/docs/" shows the whole chain: the trailing slash does not count, there is no "/docs.html",
    // and "/docs/index.html" is served. "/docs/nada" finds neither form and falls through to the
    // root page, not to the index of its parent folder.
    for (const Case& c : std::vector<Case>{
             {"/about", "/about.html"},
             {"/about/", "/about.html"},
             {"/docs", "/docs/index.html"},
             {"/docs/", "/docs/index.html"},
             {"docs", "/docs/index.html"},
             {"/docs/nada", "/index.html"},
             {"/guia", "/guia.html"},  // ".html" is tried before "/index.html"
             {"/guia/index", "/guia/index.html"},
             {"/img/dot.svg", "/img/dot.svg"},
         }) {
        SCOPED_TRACE(c.request);
        const auto served = serve_asset(source, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served);
    }
    EXPECT_EQ(serve_asset(source, "/img/dot.svg")->mime, "image/svg+xml");
}

TEST_F(FixtureAssets, AnEmptyFileIsStoredAndServedEmpty) {
    const EmbeddedAsset* empty = source.find("/empty.txt");
    ASSERT_NE(empty, nullptr);
    // Even an empty file has a stream with a header, so there is a first byte to read here
    // although nothing comes out of the decoder.
    EXPECT_EQ(declared_window_bits(empty->stored), 22);
    const auto served = serve_asset(source, "/empty.txt");
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->bytes.empty());
    EXPECT_EQ(served->mime, "text/plain");
}

TEST_F(FixtureAssets, ScriptHashCoversOnlyTheScriptThePageLoads) {
    const auto script = source.get("/assets/app-1.js");
    ASSERT_TRUE(script.has_value());
    const auto hashes = source.hashes_for_page("/about.html");
    ASSERT_EQ(hashes.size(), 1u);
    // The digest is taken over the decoded script, because a browser hashes the script it receives
    // and not the compressed form in the table.
    EXPECT_EQ(hashes[0], sha256_source_expression(*script));
}

// ---- Broken streams and missing pages ---------------------------------------

// A one-entry table: with one slot every path hashes to it, so only the
// comparison decides.
struct SingleEntryTable {
    explicit SingleEntryTable(std::string_view path, Bytes stored, std::size_t decoded_size)
        : bytes(std::move(stored)), entry{{path, bytes, decoded_size}} {}
    // The table is built over this object's entry and displacements, so the tests keep the object
    // alive for as long as the AssetSource that uses it.
    AssetTable table() const { return AssetTable{entry, PathIndex{0, displacements}, {}, {}, {}}; }

    // Must stay declared before entry: members are initialised in declaration order, and entry is
    // built from bytes.
    Bytes bytes;
    std::array<EmbeddedAsset, 1> entry;
    std::array<std::uint32_t, 1> displacements{0};
};

Bytes stored_of(std::string_view path) {
    const EmbeddedAsset* a = AssetSource(testing::fixture_asset_table()).find(path);
    if (!a) throw std::runtime_error("fixture lacks " + std::string(path));
    return Bytes(a->stored.begin(), a->stored.end());
}

TEST(BrokenStreams, GiveNothing) {
    const Bytes good = stored_of("/index.html");
    // The damaged variants differ from the good stream by one byte each: the last one cut off, one
    // zero added after the end, or one in the middle with all its bits inverted.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes flipped = good;
    flipped[flipped.size() / 2] ^= 0xff;
    for (const Bytes& stream : {Bytes{}, Bytes{0xff, 0xff, 0xff, 0xff}, truncated, trailing}) {
        SingleEntryTable t("/index.html", stream, 10);
        AssetSource source(t.table());
        // The lookup does not depend on the stream, so the entry is still found; the damage shows
        // only when the bytes are decoded.
        EXPECT_NE(source.find("/index.html"), nullptr);
        EXPECT_FALSE(source.get("/index.html").has_value());
        EXPECT_FALSE(serve_asset(source, "/").has_value());  // not found: even the page fails
    }
    // A flipped byte either fails to decode or decodes to other bytes; never to the file.
    const auto f = decode_brotli(flipped, 0);
    const auto g = decode_brotli(good, 0);
    // Shows that a second argument of 0 does not itself prevent decoding, so an empty f can only
    // come from the flipped byte.
    ASSERT_TRUE(g.has_value());
    if (f) {
        EXPECT_NE(*f, *g);
    }
}

TEST(MissingPage, IsNotFoundOnlyWhenTheTableLacksIt) {
    // "/about" succeeds through its ".html" form without needing the root page. The other two
    // requests end at "/index.html", which this table lacks, so they have nothing left to serve.
    SingleEntryTable t("/about.html", stored_of("/about.html"), 0);
    AssetSource source(t.table());
    EXPECT_TRUE(serve_asset(source, "/about").has_value());
    EXPECT_FALSE(serve_asset(source, "/").has_value());
    EXPECT_FALSE(serve_asset(source, "/historico").has_value());

    AssetSource empty(AssetTable{});
    // A table with no slots has no candidate to compare, so the lookup has to answer before it
    // picks one.
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_FALSE(serve_asset(empty, "/").has_value());
    EXPECT_TRUE(empty.hashes_for_page("/index.html").empty());
}

TEST(MimeTypes, ByExtension) {
    struct Case {
        const char* path;
        const char* mime;
    };
    // The cases fix three finer rules: case does not matter (".PNG"), only the last extension
    // counts (".js.map" is JSON), and a dot in a folder name is no extension
    // ("/assets.js/readme").
    for (const Case& c : std::vector<Case>{
             {"/index.html", "text/html"},
             {"/assets/index-BDWb0lAB.js", "text/javascript"},
             {"/assets/index-FmxoP_yc.css", "text/css"},
             {"/icon.svg", "image/svg+xml"},
             {"/icon.PNG", "image/png"},
             {"/fonts/inter.woff2", "font/woff2"},
             {"/fonts/inter.woff", "font/woff"},
             {"/data.json", "application/json"},
             {"/a.js.map", "application/json"},
             {"/x.wasm", "application/wasm"},
             {"/assets.js/readme", "application/octet-stream"},
             {"/noextension", "application/octet-stream"},
         }) {
        EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
    }
}

}  // namespace
}  // namespace murenta
