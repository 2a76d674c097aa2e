#include "stt/model_file_check.h"

#include <array>
#include <fstream>
#include <string>
#include <system_error>

#include "ggml.h"

namespace murenta {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int32_t kVersionFactor = 1000;
constexpr uint64_t kMaxTokenBytes = 1024;
constexpr int32_t kMaxNameBytes = 256;
constexpr uint64_t kMaxElements = uint64_t{1} << 40;  // keeps the product of four sizes exact

// A bounded little reader over the stream: every read checks the bytes left.
class Reader {
public:
    Reader(std::istream& in, uint64_t size) : in_(in), left_(size) {}

    uint64_t left() const { return left_; }

    bool i32(int32_t& value) { return bytes(&value, sizeof value); }

    bool bytes(void* out, uint64_t n) {
        if (n > left_) return false;
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        if (!in_) return false;
        left_ -= n;
        return true;
    }

    bool skip(uint64_t n) {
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

bool known_file_type(int32_t ftype) {
    switch (ftype) {
        case GGML_FTYPE_MOSTLY_F16:
        case GGML_FTYPE_MOSTLY_Q4_0:
        case GGML_FTYPE_MOSTLY_Q4_1:
        case GGML_FTYPE_MOSTLY_Q5_0:
        case GGML_FTYPE_MOSTLY_Q5_1:
        case GGML_FTYPE_MOSTLY_Q8_0:
        case GGML_FTYPE_MOSTLY_Q2_K:
        case GGML_FTYPE_MOSTLY_Q3_K:
        case GGML_FTYPE_MOSTLY_Q4_K:
        case GGML_FTYPE_MOSTLY_Q5_K:
        case GGML_FTYPE_MOSTLY_Q6_K:
            return true;
        default:
            return false;  // f32 among them: its encoder aborts
    }
}

}  // namespace

Result<void> check_model_stream(std::istream& in, uint64_t size) {
    Reader r(in, size);
    const auto cut = [] { return fail("o arquivo de modelo está incompleto"); };

    uint32_t magic = 0;
    if (!r.bytes(&magic, sizeof magic)) return cut();
    if (magic != kMagic) return fail("o arquivo não é um modelo whisper.cpp");

    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
    std::array<int32_t, 11> h{};
    for (int32_t& v : h) {
        if (!r.i32(v)) return cut();
    }
    const int32_t n_vocab = h[0], audio_state = h[2], audio_head = h[3], audio_layers = h[4];
    const int32_t text_state = h[6], text_head = h[7], text_layers = h[8], n_mels = h[9];
    for (size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] <= 0) return fail("o cabeçalho do modelo é inválido");
    }
    if (audio_state != text_state || audio_state % audio_head != 0 || text_state % text_head != 0) {
        return fail("o cabeçalho do modelo é inválido");
    }
    if (h[10] < 0 || !known_file_type(h[10] % kVersionFactor)) return fail("tipo de modelo não suportado");

    int32_t filter_mels = 0, filter_bins = 0;
    if (!r.i32(filter_mels) || !r.i32(filter_bins)) return cut();
    if (filter_mels != n_mels || filter_bins <= 0) return fail("os filtros mel do modelo são inválidos");
    if (!r.skip(static_cast<uint64_t>(filter_mels) * static_cast<uint64_t>(filter_bins) * sizeof(float))) return cut();

    int32_t tokens = 0;
    if (!r.i32(tokens)) return cut();
    if (tokens < 0 || tokens > n_vocab) return fail("o vocabulário do modelo é inválido");
    bool has_blank = false;
    std::string token;
    for (int32_t i = 0; i < tokens; ++i) {
        int32_t length = 0;
        if (!r.i32(length)) return cut();
        if (length < 0 || static_cast<uint64_t>(length) > kMaxTokenBytes) return fail("o vocabulário do modelo é inválido");
        token.resize(static_cast<size_t>(length));
        if (!r.bytes(token.data(), token.size())) return cut();
        if (token == " ") has_blank = true;
    }
    if (!has_blank) return fail("o vocabulário do modelo é inválido");

    const int64_t expected = 7 + 15 * static_cast<int64_t>(audio_layers) + 4 + 24 * static_cast<int64_t>(text_layers);
    int64_t found = 0;
    while (r.left() > 0) {
        int32_t dims = 0, name_length = 0, type = 0;
        if (!r.i32(dims) || !r.i32(name_length) || !r.i32(type)) return cut();
        if (dims < 1 || dims > 4 || name_length < 1 || name_length > kMaxNameBytes || type < 0 ||
            type >= GGML_TYPE_COUNT) {
            return fail("um tensor do modelo é inválido");
        }
        const auto ggml = static_cast<ggml_type>(type);
        const int64_t block = ggml_blck_size(ggml);
        const uint64_t block_bytes = ggml_type_size(ggml);
        if (block <= 0 || block_bytes == 0) return fail("um tensor do modelo é inválido");
        uint64_t elements = 1;
        for (int32_t i = 0; i < dims; ++i) {
            int32_t ne = 0;
            if (!r.i32(ne)) return cut();
            if (ne <= 0) return fail("um tensor do modelo é inválido");
            elements *= static_cast<uint64_t>(ne);
            if (elements > kMaxElements) return fail("um tensor do modelo é inválido");
        }
        if (elements % static_cast<uint64_t>(block) != 0) return fail("um tensor do modelo é inválido");
        if (!r.skip(static_cast<uint64_t>(name_length))) return cut();
        if (!r.skip(elements / static_cast<uint64_t>(block) * block_bytes)) return cut();
        ++found;
    }
    if (found != expected) return fail("o arquivo de modelo está incompleto");
    return {};
}

Result<void> check_model_file(const std::filesystem::path& path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("não foi possível abrir o arquivo de modelo");
    return check_model_stream(in, size);
}

}  // namespace murenta
