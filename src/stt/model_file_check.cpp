/*
 * Tests the structure of a whisper.cpp model file before the library loads it. check_model_file
 * supplies a stream and its size to check_model_stream, which reads in file order: magic, header,
 * mel filters, vocabulary, then tensors until no bytes are left. The header's numbers must pass
 * check_header first, because they set the vocabulary bound and the table of expected tensors that
 * the rest is compared with. Tensor data is skipped, not read, so its values are not judged. The
 * first mismatch ends the run with a failure sentence.
 */
#include "stt/model_file_check.h"

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "ggml.h"

namespace murenta {

namespace {

// Compared as an integer in the machine's byte order; on a little-endian machine the file
// therefore starts with the letters "lmgg".
constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kVersionFactor = 1000;
// This limit and the next one are applied before a string is resized to a length taken from the
// file, so a wild number cannot cause a huge allocation.
constexpr uint64_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;

// What released models carry: English-only, multilingual and large-v3
// vocabularies; 80 mels (128 for large-v3) over 201 frequency bins; one
// context size each; nothing larger than large (1280 states, 20 heads, 32
// layers, and always 64 values per attention head). The generated test
// models use the same vocabulary, contexts, mels and head size, with smaller
// states, fewer heads and layers.
constexpr int32_t kVocabularies[] = {51864, 51865, 51866};
constexpr int32_t kMels[] = {80, 128};
constexpr int32_t kFilterBins = 201;
constexpr int32_t kAudioContext = 1500;
constexpr int32_t kTextContext = 448;
constexpr int32_t kMaxState = 1280;
constexpr int32_t kMaxHeads = 20;
constexpr int32_t kHeadSize = 64;
constexpr int32_t kMaxLayers = 32;

// A bounded little reader over the stream: every read checks the bytes left.
class Reader {
public:
    Reader(std::istream& in, uint64_t size) : in_(in), left_(size) {}

    uint64_t left() const { return left_; }

    bool i32(int32_t& value) { return bytes(&value, sizeof value); }

    bool bytes(void* out, uint64_t n) {
        // Comparing first keeps the unsigned `left_` from wrapping around. A refused read leaves
        // both the stream and the count as they were.
        if (n > left_) return false;
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) return false;
        left_ -= n;
        return true;
    }

    bool skip(uint64_t n) {
        // Seeking past the end of a file need not fail, so this comparison is what notices tensor
        // data that was cut short.
        if (n > left_) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in_) return false;
        left_ -= n;
        return true;
    }

private:
    std::istream& in_;
    uint64_t left_;
};

template <size_t N>
bool one_of(int32_t value, const int32_t (&allowed)[N]) {
    for (int32_t a : allowed) {
        if (a == value) return true;
    }
    return false;
}

// The weight type whisper.cpp gives the big matrices for a file type, or
// nothing for a type it cannot run (all-f32 among them: its encoder aborts).
std::optional<ggml_type> weight_type(int32_t ftype) {
    switch (ftype) {
        case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
        default: return std::nullopt;
    }
}

struct Expected {
    ggml_type type;
    std::array<int64_t, 4> ne;  // ggml order, padded with 1
    // Set once the tensor has turned up in the file, so that a second copy is refused.
    bool seen = false;
};

struct Header {
    int32_t vocab, audio_ctx, state, audio_heads, audio_layers, text_ctx, text_state, text_heads, text_layers, mels,
        ftype;
};

// Every tensor whisper.cpp creates for this header, with its type and shape.
std::map<std::string, Expected> expected_tensors(const Header& h, ggml_type wtype) {
    const ggml_type conv = GGML_TYPE_F16;
    const int64_t d = h.state;
    std::map<std::string, Expected> t;
    // Dimensions not given stay 1, the same padding the reader uses, so whole shapes can be
    // compared with one `!=`.
    auto add = [&](const std::string& name, ggml_type type, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
        t.emplace(name, Expected{type, {n0, n1, n2, 1}});
    };
    add("encoder.positional_embedding", GGML_TYPE_F32, d, h.audio_ctx);
    add("encoder.conv1.weight", conv, 3, h.mels, d);
    // The shape is {1, d}, not {d}: a file that stores this bias with d as its first dimension is
    // refused.
    add("encoder.conv1.bias", GGML_TYPE_F32, 1, d);
    add("encoder.conv2.weight", conv, 3, d, d);
    add("encoder.conv2.bias", GGML_TYPE_F32, 1, d);
    add("encoder.ln_post.weight", GGML_TYPE_F32, d);
    add("encoder.ln_post.bias", GGML_TYPE_F32, d);
    // Seven tensors; the key matrix has no bias.
    auto attention = [&](const std::string& p) {
        add(p + "query.weight", wtype, d, d);
        add(p + "query.bias", GGML_TYPE_F32, d);
        add(p + "key.weight", wtype, d, d);
        add(p + "value.weight", wtype, d, d);
        add(p + "value.bias", GGML_TYPE_F32, d);
        add(p + "out.weight", wtype, d, d);
        add(p + "out.bias", GGML_TYPE_F32, d);
    };
    // Fifteen tensors, counting the seven from `attention`.
    auto block = [&](const std::string& p) {
        add(p + "mlp_ln.weight", GGML_TYPE_F32, d);
        add(p + "mlp_ln.bias", GGML_TYPE_F32, d);
        add(p + "mlp.0.weight", wtype, d, 4 * d);
        add(p + "mlp.0.bias", GGML_TYPE_F32, 4 * d);
        add(p + "mlp.2.weight", wtype, 4 * d, d);
        add(p + "mlp.2.bias", GGML_TYPE_F32, d);
        add(p + "attn_ln.weight", GGML_TYPE_F32, d);
        add(p + "attn_ln.bias", GGML_TYPE_F32, d);
        attention(p + "attn.");
    };
    for (int32_t i = 0; i < h.audio_layers; ++i) block("encoder.blocks." + std::to_string(i) + ".");
    add("decoder.positional_embedding", GGML_TYPE_F32, d, h.text_ctx);
    // Sized by the header's vocabulary, not by the number of tokens listed in the file, which may
    // be smaller.
    add("decoder.token_embedding.weight", wtype, d, h.vocab);
    add("decoder.ln.weight", GGML_TYPE_F32, d);
    add("decoder.ln.bias", GGML_TYPE_F32, d);
    // A decoder layer has 15 + 2 + 7 = 24 tensors. With the 11 outside the layers, a model of 6
    // encoder and 6 decoder layers needs 11 + 90 + 144 = 245.
    for (int32_t i = 0; i < h.text_layers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        block(p);
        add(p + "cross_attn_ln.weight", GGML_TYPE_F32, d);
        add(p + "cross_attn_ln.bias", GGML_TYPE_F32, d);
        attention(p + "cross_attn.");
    }
    return t;
}

Result<void> check_header(const Header& h) {
    const auto bad = [] { return fail("o cabeçalho do modelo é inválido"); };
    if (!one_of(h.vocab, kVocabularies)) return bad();
    if (h.audio_ctx != kAudioContext || h.text_ctx != kTextContext) return bad();
    // Encoder and decoder must have the same width, since expected_tensors derives every shape
    // from the one `state`.
    if (h.state < 1 || h.state > kMaxState || h.text_state != h.state) return bad();
    for (int32_t heads : {h.audio_heads, h.text_heads}) {
        // Ties the head count to the width: 384 states need exactly 6 heads, so both head counts
        // are equal as well.
        if (heads < 1 || heads > kMaxHeads || h.state != heads * kHeadSize) return bad();
    }
    for (int32_t layers : {h.audio_layers, h.text_layers}) {
        // This bound also keeps the tensor table small: at most 11 + 15 * 32 + 24 * 32 = 1259
        // entries.
        if (layers < 1 || layers > kMaxLayers) return bad();
    }
    if (!one_of(h.mels, kMels)) return bad();
    return {};
}

}  // namespace

Result<void> check_model_stream(std::istream& in, uint64_t size) {
    Reader r(in, size);
    const auto cut = [] { return fail("o arquivo de modelo está incompleto"); };

    uint32_t magic = 0;
    if (!r.bytes(&magic, sizeof magic)) return cut();
    if (magic != kMagic) return fail("o arquivo não é um modelo whisper.cpp");

    Header h{};
    // The order of this list is the order of the numbers in the file, whatever the order of the
    // fields in Header.
    for (int32_t* v : {&h.vocab, &h.audio_ctx, &h.state, &h.audio_heads, &h.audio_layers, &h.text_ctx, &h.text_state,
                       &h.text_heads, &h.text_layers, &h.mels, &h.ftype}) {
        if (!r.i32(*v)) return cut();
    }
    if (auto header = check_header(h); !header) return header;
    // The thousands hold a version and the rest the type: 2007 % 1000 leaves 7.
    const auto wtype = h.ftype < 0 ? std::nullopt : weight_type(h.ftype % kVersionFactor);
    if (!wtype) return fail("tipo de modelo não suportado");
    // Every matrix row of the weight type is state or four times state long;
    // a block that does not divide it makes whisper.cpp abort.
    if (h.state % ggml_blck_size(*wtype) != 0) return fail("tipo de modelo não suportado");

    int32_t filter_mels = 0, filter_bins = 0;
    if (!r.i32(filter_mels) || !r.i32(filter_bins)) return cut();
    if (filter_mels != h.mels || filter_bins != kFilterBins) return fail("os filtros mel do modelo são inválidos");
    // Both factors have been compared with known values by now; 80 mels give 80 * 201 * 4 = 64320
    // bytes to skip.
    if (!r.skip(static_cast<uint64_t>(filter_mels) * static_cast<uint64_t>(filter_bins) * sizeof(float))) return cut();

    int32_t tokens = 0;
    if (!r.i32(tokens)) return cut();
    if (tokens < 0 || tokens > h.vocab) return fail("o vocabulário do modelo é inválido");
    bool has_blank = false;
    std::string token;
    for (int32_t i = 0; i < tokens; ++i) {
        int32_t length = 0;
        if (!r.i32(length)) return cut();
        if (length < 0 || static_cast<uint64_t>(length) > kMaxTokenBytes) return fail("o vocabulário do modelo é inválido");
        token.resize(static_cast<size_t>(length));
        if (!r.bytes(token.data(), token.size())) return cut();
        // Only a token that is exactly one space counts, not one that merely starts with it.
        if (token == " ") has_blank = true;
    }
    // Decoding throws without it.
    if (!has_blank) return fail("o vocabulário do modelo é inválido");

    auto expected = expected_tensors(h, *wtype);
    size_t found = 0;
    std::string name;
    const auto bad_tensor = [] { return fail("um tensor do modelo é inválido"); };
    // Bytes behind the last tensor are read as one more tensor and fail, so nothing may follow it.
    while (r.left() > 0) {
        int32_t dims = 0, name_length = 0, type = 0;
        if (!r.i32(dims) || !r.i32(name_length) || !r.i32(type)) return cut();
        // The limit of 4 also guards the index into `ne` below.
        if (dims < 1 || dims > 4 || name_length < 1 || name_length > kMaxNameBytes) return bad_tensor();
        std::array<int64_t, 4> ne{1, 1, 1, 1};
        for (int32_t i = 0; i < dims; ++i) {
            int32_t n = 0;
            if (!r.i32(n)) return cut();
            // Zero or negative sizes need no test here: they cannot equal an expected shape, and
            // that comparison comes before any size is computed.
            ne[static_cast<size_t>(i)] = n;
        }
        name.resize(static_cast<size_t>(name_length));
        if (!r.bytes(name.data(), name.size())) return cut();
        const auto it = expected.find(name);
        if (it == expected.end() || it->second.seen) return bad_tensor();
        Expected& e = it->second;
        if (type != static_cast<int32_t>(e.type) || ne != e.ne) return bad_tensor();
        e.seen = true;
        ++found;
        // For shape {3, 80, 384} in f16 this gives 30720 rows of 6 bytes, so 184320 bytes are
        // skipped.
        const uint64_t rows = static_cast<uint64_t>(ne[1] * ne[2] * ne[3]);
        if (!r.skip(ggml_row_size(e.type, ne[0]) * rows)) return cut();
    }
    // A file cut exactly between two tensors leaves the loop normally; only this count reveals it.
    // Duplicates were refused, so equal numbers mean that every expected tensor was found.
    if (found != expected.size()) return cut();
    return {};
}

Result<void> check_model_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The overload with `ec` reports a failure without throwing, and the system's message becomes
    // the error.
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("não foi possível abrir o arquivo de modelo");
    return check_model_stream(in, size);
}

}  // namespace murenta
