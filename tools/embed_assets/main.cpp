// embed_assets: turns the built web interface (a dist folder) into a C++
// source holding every file as one Brotli stream, behind a perfect hash.
// It refuses to produce a table when the page names a file that is not in it,
// so a stale or half-built dist folder fails the build instead of the window.
//
//   embed_assets --dist DIR --output FILE.cpp --function ns::name
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "page_refs.h"
#include "perfect_hash_builder.h"

namespace fs = std::filesystem;
using murenta::embed::build_perfect_hash;
using murenta::embed::is_external;
using murenta::embed::page_refs;
using murenta::embed::resolve_local;

namespace {

constexpr int kWindowBits = 22;
constexpr std::string_view kPage = "/index.html";

struct Options {
    fs::path dist;
    fs::path output;
    std::string function;
};

struct Asset {
    std::string path;  // "/" + path under dist
    std::string content;
    std::vector<std::uint8_t> stored;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "embed_assets: " << message << "\n";
    std::exit(1);
}

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--dist") o.dist = argv[i + 1];
        else if (key == "--output") o.output = argv[i + 1];
        else if (key == "--function") o.function = argv[i + 1];
        else return std::nullopt;
    }
    if (argc % 2 == 0 || o.dist.empty() || o.output.empty() || o.function.empty()) return std::nullopt;
    return o;
}

bool is_identifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) die("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Asset> collect(const fs::path& dist) {
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) die(dist.string() + " is not a folder; run scripts/build to build the interface");
    std::vector<Asset> assets;
    for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string rel = fs::relative(it->path(), dist).generic_string();
        assets.push_back(Asset{"/" + rel, read_file(it->path()), {}});
    }
    if (ec) die("cannot list " + dist.string() + ": " + ec.message());
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return assets;
}

struct EncoderDeleter {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

// The streaming encoder, because the one-shot call answers an empty file with a
// fixed byte that declares a 16-bit window.
std::vector<std::uint8_t> compress(const Asset& asset) {
    std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!encoder) die("out of memory");
    const bool text = asset.path.ends_with(".html") || asset.path.ends_with(".js") ||
                      asset.path.ends_with(".css") || asset.path.ends_with(".svg") ||
                      asset.path.ends_with(".json");
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kWindowBits);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
    BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<std::uint32_t>(std::min<std::size_t>(asset.content.size(), 1u << 30)));

    std::vector<std::uint8_t> out;
    std::size_t available_in = asset.content.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(asset.content.data());
    std::uint8_t buffer[1 << 16];
    while (!BrotliEncoderIsFinished(encoder.get())) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                         &available_out, &next_out, nullptr))
            die("cannot compress " + asset.path);
        out.insert(out.end(), buffer, next_out);
    }

    // The stream header must declare the 22-bit window: bit 0 set, next three bits 22 - 17.
    if (out.empty() || (out[0] & 1) != 1 || ((out[0] >> 1) & 7) != kWindowBits - 17)
        die("the stream of " + asset.path + " does not declare a 22-bit window");

    std::string round(asset.content.size(), '\0');
    std::size_t decoded = round.size();
    if (BrotliDecoderDecompress(out.size(), out.data(), &decoded, reinterpret_cast<std::uint8_t*>(round.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.content.size() || round != asset.content)
        die("the stream of " + asset.path + " does not decode to the file");
    return out;
}

std::string script_hash(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(content.data(), content.size(), digest, &digest_size, EVP_sha256(), nullptr))
        die("SHA-256 failed");
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + base64 + "'";
}

// Checks that every file the page names is in the table; returns the scripts it loads.
std::vector<std::string> check_page(const std::vector<Asset>& assets) {
    const auto page = std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.path == kPage; });
    if (page == assets.end()) die("the dist folder has no index.html; run scripts/build to build the interface");

    std::set<std::string> paths;
    for (const Asset& a : assets) paths.insert(a.path);

    std::vector<std::string> problems;
    std::vector<std::string> scripts;
    for (const auto& ref : page_refs(page->content)) {
        const std::string where = "index.html names <" + ref.tag + " " + ref.attribute + "=\"" + ref.value + "\">";
        if (ref.value.empty()) {
            problems.push_back(where + " with no address");
            continue;
        }
        if (is_external(ref.value)) {
            problems.push_back(where + ", outside the embedded files");
            continue;
        }
        const std::string path = resolve_local(ref.value);
        if (!paths.contains(path)) {
            problems.push_back(where + ", but " + path + " is missing from the table");
            continue;
        }
        if (ref.tag == "script" && std::find(scripts.begin(), scripts.end(), path) == scripts.end())
            scripts.push_back(path);
    }
    if (!problems.empty()) {
        std::string message = "the page and the dist folder do not match (rebuild with scripts/build):";
        for (const auto& p : problems) message += "\n  " + p;
        die(message);
    }
    return scripts;
}

std::string cpp_string(std::string_view s) {
    std::string out = "std::string_view(\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        }
    }
    out += "\", " + std::to_string(s.size()) + ")";
    return out;
}

std::string generate(const std::vector<Asset>& assets, const murenta::embed::PerfectHash& hash,
                     const std::vector<std::string>& script_hashes, const Options& options) {
    const std::size_t sep = options.function.rfind("::");
    const std::string ns = sep == std::string::npos ? "" : options.function.substr(0, sep);
    const std::string name = sep == std::string::npos ? options.function : options.function.substr(sep + 2);

    std::vector<std::size_t> key_in_slot(assets.size());
    for (std::size_t k = 0; k < assets.size(); ++k) key_in_slot[hash.slot_of_key[k]] = k;

    std::ostringstream o;
    o << "// Generated by embed_assets from the built interface; do not edit.\n"
      << "#include <array>\n#include <cstdint>\n#include <string_view>\n\n#include \"app/assets.h\"\n\n"
      << "namespace {\n\n";
    for (std::size_t k = 0; k < assets.size(); ++k) {
        o << "// " << assets[k].path.size() << "-byte path, " << assets[k].content.size() << " bytes decoded\n";
        o << "constexpr std::uint8_t stored_" << k << "[] = {";
        const auto& bytes = assets[k].stored;
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            if (b % 20 == 0) o << "\n   ";
            o << " " << static_cast<unsigned>(bytes[b]) << ",";
        }
        o << "\n};\n\n";
    }
    o << "constexpr std::array<murenta::EmbeddedAsset, " << assets.size() << "> embedded_assets{{\n";
    for (std::size_t slot = 0; slot < assets.size(); ++slot) {
        const std::size_t k = key_in_slot[slot];
        o << "    {" << cpp_string(assets[k].path) << ", stored_" << k << ", " << assets[k].content.size() << "},\n";
    }
    o << "}};\n\n";
    o << "constexpr std::array<std::uint32_t, " << hash.displacements.size() << "> asset_displacements{{";
    for (std::uint32_t d : hash.displacements) o << d << ", ";
    o << "}};\n\n";
    o << "constexpr std::array<std::string_view, " << script_hashes.size() << "> scriptHashes{{\n";
    for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
    o << "}};\n\n";
    o << "// The page has no inline script or style of its own.\n"
      << "constexpr std::array<murenta::PageHashes, 0> pageHashes{};\n"
      << "constexpr std::array<std::uint32_t, 0> page_displacements{};\n\n";
    o << "constexpr murenta::AssetTable table{\n"
      << "    embedded_assets, murenta::PathIndex{" << hash.seed << "ull, asset_displacements},\n"
      << "    scriptHashes, pageHashes, murenta::PathIndex{0, page_displacements}};\n\n"
      << "}  // namespace\n\n";
    if (!ns.empty()) o << "namespace " << ns << " {\n";
    o << "const murenta::AssetTable& " << name << "();\n"
      << "const murenta::AssetTable& " << name << "() { return table; }\n";
    if (!ns.empty()) o << "}  // namespace " << ns << "\n";
    return o.str();
}

void write_if_changed(const fs::path& output, const std::string& text) {
    std::error_code ec;
    if (fs::exists(output, ec) && read_file(output) == text) return;
    fs::create_directories(output.parent_path(), ec);
    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) die("cannot write " + temp.string());
    }
    fs::rename(temp, output, ec);
    if (ec) die("cannot write " + output.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_args(argc, argv);
    if (!options) {
        std::cerr << "usage: embed_assets --dist DIR --output FILE.cpp --function ns::name\n";
        return 2;
    }
    {
        std::string_view f = options->function;
        std::size_t start = 0;
        while (true) {
            const std::size_t sep = f.find("::", start);
            if (!is_identifier(f.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start)))
                die("not a C++ function name: " + options->function);
            if (sep == std::string_view::npos) break;
            start = sep + 2;
        }
    }

    std::vector<Asset> assets = collect(options->dist);
    const std::vector<std::string> scripts = check_page(assets);

    std::vector<std::string> hashes;
    std::vector<std::string> paths;
    for (Asset& a : assets) {
        a.stored = compress(a);
        paths.push_back(a.path);
        if (std::find(scripts.begin(), scripts.end(), a.path) != scripts.end()) hashes.push_back(script_hash(a.content));
    }
    const auto hash = build_perfect_hash(paths);
    if (!hash) die("no perfect hash found over the paths");

    write_if_changed(options->output, generate(assets, *hash, hashes, *options));
    std::size_t stored = 0, decoded = 0;
    for (const Asset& a : assets) {
        stored += a.stored.size();
        decoded += a.content.size();
    }
    std::cout << "embed_assets: " << assets.size() << " files, " << stored << " bytes stored for " << decoded
              << " decoded\n";
    return 0;
}
