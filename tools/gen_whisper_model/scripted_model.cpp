/*
 * Turns scripts of token texts into a loadable model file that plays them back. make_plan assigns
 * token ids, slots, flags and next-token rules and checks that they fit the state size.
 * write_weights then lays those rules out as matrices, and ModelFile serialises them.
 * write_scripted_model runs these steps in file order: header, mel filters, vocabulary, weights.
 * Errors inside travel as exceptions and leave as a text. The plan must be complete before any
 * weight is written, because the embedding and the rule matrices rely on the same slot numbers.
 */
#include "scripted_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include "ggml.h"
#include "whisper.h"

namespace murenta::tools {

// How the lookup table works (all in the first decoder block; every other
// weight is zero, so the other blocks pass the residual through):
//  - every token that takes part gets a slot: its embedding row is the unit
//    vector of that slot (the embedding is tied to the output projection, so
//    the same row also reads the slot back as that token's logit);
//  - self-attention has zero queries, so it averages its values over the
//    context; the values copy "marker" tokens (a language token, the prompt
//    word) into flag dimensions, which then tell the MLP what the context holds;
//  - each MLP unit fires on one current token (and, when gated, one flag) and
//    writes into the slot of the next token;
//  - a large final layer-norm weight turns that into a certain choice.
// Flags live in the last 32 dimensions and token slots below them, so that no
// quantisation block mixes a token weight with a flag weight.

namespace {

// Ids 0 to 50256 carry a text; the special tokens start right at this bound with kEot.
constexpr int32_t kTextTokens = 50257;  // tokens with a text in the file
constexpr int32_t kEot = 50257;
constexpr int32_t kSot = 50258;
constexpr int32_t kTranscribe = 50359;
constexpr int32_t kNoTimestamps = 50363;
constexpr int32_t kTimestamp0 = 50364;
constexpr int32_t kMels = 80;
constexpr int32_t kFlagDims = 32;
constexpr int32_t kFirstWordToken = 1000;
constexpr int32_t kPromptWordToken = 999;
constexpr int32_t kBlankPromptWordToken = 998;

// Unit strengths (see above). A gated unit needs its token (kGateWeight) and
// at least half the weakest flag that a context of kMaxContext tokens leaves.
constexpr float kRuleWeight = 10.0f;
// Default units ignore the flags, so they fire even when a gated unit does. They write 10 * 0.5 =
// 5 where a plain rule writes 10, which leaves room for a gated unit to outbid them, yet is well
// above the 1 that the current token's own embedding leaves in the residual.
constexpr float kDefaultFirstWordOut = 0.5f;
constexpr float kGateWeight = 1000.0f;
constexpr float kFlagWeight = 2400.0f;
constexpr float kLanguageFlagGain = 0.25f;
constexpr float kPromptFlagGain = 0.5f;  // beats a language flag
constexpr float kMaxContext = 20.0f;
constexpr float kFinalNormWeight = 20.0f;

// One MLP row: when `token` is current, and flag number `flag` is raised if there is one, `out`
// scales what is added to the slot of `target`.
struct Unit {
    int32_t token;
    int flag;  // -1: none
    int32_t target;
    float out;
};

struct Plan {
    std::map<int32_t, int> slots;  // token -> slot
    struct Flag {
        int32_t marker;
        float gain;
    };
    std::vector<Flag> flags;
    std::vector<Unit> units;
    std::map<int32_t, std::string> texts;  // token -> text, besides ASCII

    // Hands out slots in order of first use and returns the same one for a repeated token, so a
    // language that is both detected and a marker takes a single dimension.
    int slot(int32_t token) {
        auto it = slots.find(token);
        if (it != slots.end()) return it->second;
        int s = static_cast<int>(slots.size());
        slots.emplace(token, s);
        return s;
    }
};

int32_t language_token(const std::string& language) {
    int id = whisper_lang_id(language.c_str());
    if (id < 0) throw std::runtime_error("unknown language: " + language);
    // Language tokens follow kSot in the order of the library's ids: "en" is id 0 and gives 50259,
    // "pt" is id 8 and gives 50267.
    return kSot + 1 + id;
}

Plan make_plan(const ScriptedModel& m) {
    Plan plan;
    // Shared by all chains, so no two scripts use the same token and a unit never has two
    // successors.
    int32_t next_word = kFirstWordToken;
    // Lays a chain of word tokens; returns its first token (or the end).
    auto lay_chain = [&](const Script& script) {
        // With nothing to say, the rule that would start the chain points straight at the end
        // token.
        if (script.empty()) return kEot;
        int32_t first = next_word;
        for (size_t i = 0; i < script.size(); ++i) {
            // Each piece gets a fresh id even if its text repeats, since a unit sees only the
            // current token. {"a", "b", "a"} becomes 1000, 1001, 1002, then kEot; one shared id
            // for "a" would have to lead both to "b" and to the end.
            int32_t token = next_word++;
            if (token >= kTextTokens) throw std::runtime_error("script too long");
            plan.texts[token] = script[i];
            plan.slot(token);
            int32_t next = i + 1 < script.size() ? token + 1 : kEot;
            plan.units.push_back({token, -1, next, 1.0f});
        }
        return first;
    };

    for (int32_t t : {kSot, kTranscribe, kNoTimestamps, kTimestamp0, kEot}) plan.slot(t);
    int32_t detected = language_token(m.detected_language);
    plan.slot(detected);
    // Language detection reads the logits after kSot, so this rule decides its result.
    plan.units.push_back({kSot, -1, detected, 1.0f});
    // With timestamps on, the decoder has to produce the first timestamp itself after kTranscribe.
    plan.units.push_back({kTranscribe, -1, kTimestamp0, 1.0f});

    int32_t first_default = lay_chain(m.default_text);
    // Text can start after either token, depending on whether timestamps are on, so every
    // first-word rule is laid twice.
    for (int32_t t : {kTimestamp0, kNoTimestamps}) plan.units.push_back({t, -1, first_default, kDefaultFirstWordOut});

    for (const auto& lt : m.language_texts) {
        int32_t marker = language_token(lt.language);
        plan.slot(marker);
        // The flag's number is its index in plan.flags, so it must be taken before the push_back.
        int flag = static_cast<int>(plan.flags.size());
        plan.flags.push_back({marker, kLanguageFlagGain});
        int32_t first = lay_chain(lt.text);
        for (int32_t t : {kTimestamp0, kNoTimestamps}) plan.units.push_back({t, flag, first, 1.0f});
    }
    if (!m.prompt_word.empty()) {
        plan.texts[kPromptWordToken] = m.prompt_word;
        // The word after a blank gets a token with no slot and no rule. Without it, the tokenizer
        // could split " word" into a blank and the marker token, which would raise the flag.
        plan.texts[kBlankPromptWordToken] = " " + m.prompt_word;
        plan.slot(kPromptWordToken);
        int flag = static_cast<int>(plan.flags.size());
        plan.flags.push_back({kPromptWordToken, kPromptFlagGain});
        int32_t first = lay_chain(m.prompt_text);
        for (int32_t t : {kTimestamp0, kNoTimestamps}) plan.units.push_back({t, flag, first, 1.0f});
    }

    const int32_t d = m.dims.state;
    // Quantised rows are packed in blocks of 32 values, so a row must fill whole blocks, and at
    // least one block must remain for slots beside the flag block.
    if (d < 2 * kFlagDims || d % 32 != 0) throw std::runtime_error("state must be a multiple of 32, at least 64");
    // Slots must stop short of the flag dimensions. A state of 64 leaves 32 slots; five special
    // tokens and the detected language take six, so a lone default text can have 26 pieces.
    if (static_cast<int32_t>(plan.slots.size()) > d - kFlagDims) throw std::runtime_error("too many tokens for the state size");
    if (static_cast<int32_t>(plan.flags.size()) > kFlagDims) throw std::runtime_error("too many flags");
    // Each unit takes one row of the MLP, which is 4 * d rows high.
    if (static_cast<int32_t>(plan.units.size()) > 4 * d) throw std::runtime_error("too many rules for the state size");
    return plan;
}

ggml_type tensor_type(WeightType w) {
    switch (w) {
        case WeightType::f32: return GGML_TYPE_F32;
        case WeightType::f16: return GGML_TYPE_F16;
        case WeightType::q8_0: return GGML_TYPE_Q8_0;
        case WeightType::q5_1: return GGML_TYPE_Q5_1;
    }
    return GGML_TYPE_F16;
}

int32_t file_type(WeightType w) {
    switch (w) {
        case WeightType::f32: return GGML_FTYPE_ALL_F32;
        case WeightType::f16: return GGML_FTYPE_MOSTLY_F16;
        // For quantised files the library expects the quantisation version in the same number, as
        // a multiple of the factor on top of the type.
        case WeightType::q8_0: return GGML_FTYPE_MOSTLY_Q8_0 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR;
        case WeightType::q5_1: return GGML_FTYPE_MOSTLY_Q5_1 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR;
    }
    return GGML_FTYPE_MOSTLY_F16;
}

// Writes values in the machine's own byte order. A failed write sets the stream's error state,
// which stays set, so single writes are not checked and flush() reports the failure.
class ModelFile {
public:
    explicit ModelFile(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot create " + path.string());
    }

    void i32(int32_t v) { bytes(&v, sizeof v); }
    void bytes(const void* p, size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

    // ne[0] is the row length (ggml order). `data` holds every element as f32.
    void tensor(const std::string& name, std::vector<int32_t> ne, ggml_type type, const std::vector<float>& data) {
        i32(static_cast<int32_t>(ne.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(static_cast<int32_t>(type));
        for (int32_t n : ne) i32(n);
        bytes(name.data(), name.size());
        const int64_t row = ne[0];
        // Dimensions above the first are folded into one row count, as the data is contiguous.
        const int64_t rows = static_cast<int64_t>(data.size()) / row;
        if (type == GGML_TYPE_F32) {
            bytes(data.data(), data.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(data.size());
            ggml_fp32_to_fp16_row(data.data(), half.data(), static_cast<int64_t>(data.size()));
            bytes(half.data(), half.size() * sizeof(ggml_fp16_t));
        } else {
            std::vector<uint8_t> packed(ggml_row_size(type, row) * rows);
            size_t n = ggml_quantize_chunk(type, data.data(), packed.data(), 0, rows, row, nullptr);
            bytes(packed.data(), n);
        }
    }

    void flush() {
        out_.flush();
        if (!out_) throw std::runtime_error("write failed");
    }
    std::streamoff position() { return out_.tellp(); }

private:
    std::ofstream out_;
};

// A matrix of `rows` rows of `cols` (ggml: ne = {cols, rows}).
struct Matrix {
    int32_t cols, rows;
    std::vector<float> data;
    Matrix(int32_t c, int32_t r) : cols(c), rows(r), data(static_cast<size_t>(c) * r, 0.0f) {}
    // Row-major, so a row is contiguous and matches ne[0] = cols in the file.
    float& at(int32_t row, int32_t col) { return data[static_cast<size_t>(row) * cols + col]; }
};

std::vector<float> filled(size_t n, float v) { return std::vector<float>(n, v); }

void write_weights(ModelFile& f, const ModelDims& dims, const ModelShape& shape, ggml_type wtype, Plan& plan) {
    const int32_t d = dims.state;
    const int32_t audio_ctx = shape.audio_ctx, text_ctx = shape.text_ctx, vocab = shape.vocab;
    // In a unit vector of size d, layer norm turns the 1 into sqrt(d - 1), about 7.94 for d = 64,
    // and each 0 into -1/sqrt(d - 1). Dividing a weight by s makes the current token count as 1.
    const float s = std::sqrt(static_cast<float>(d - 1));  // layer norm of a unit vector
    // A convolution row is only 3 values long and cannot fill a quantisation block, so quantised
    // models keep these tensors in f16.
    const ggml_type conv_type = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    auto flag_dim = [&](int flag) { return d - kFlagDims + flag; };
    auto zeros = [](size_t n) { return std::vector<float>(n, 0.0f); };
    auto matrix = [&](const std::string& name, const Matrix& m) { f.tensor(name, {m.cols, m.rows}, wtype, m.data); };
    auto vec = [&](const std::string& name, std::vector<float> v) {
        int32_t n = static_cast<int32_t>(v.size());
        f.tensor(name, {n}, GGML_TYPE_F32, v);
    };

    // Encoder: all zero; its compute is that of a real model of these sizes.
    f.tensor("encoder.positional_embedding", {d, audio_ctx}, GGML_TYPE_F32, zeros(static_cast<size_t>(d) * audio_ctx));
    f.tensor("encoder.conv1.weight", {3, kMels, d}, conv_type, zeros(static_cast<size_t>(3) * kMels * d));
    f.tensor("encoder.conv1.bias", {1, d}, GGML_TYPE_F32, zeros(d));
    f.tensor("encoder.conv2.weight", {3, d, d}, conv_type, zeros(static_cast<size_t>(3) * d * d));
    f.tensor("encoder.conv2.bias", {1, d}, GGML_TYPE_F32, zeros(d));
    for (int i = 0; i < dims.audio_layers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        vec(p + "mlp_ln.weight", zeros(d));
        vec(p + "mlp_ln.bias", zeros(d));
        matrix(p + "mlp.0.weight", Matrix(d, 4 * d));
        vec(p + "mlp.0.bias", zeros(4 * d));
        matrix(p + "mlp.2.weight", Matrix(4 * d, d));
        vec(p + "mlp.2.bias", zeros(d));
        vec(p + "attn_ln.weight", zeros(d));
        vec(p + "attn_ln.bias", zeros(d));
        matrix(p + "attn.query.weight", Matrix(d, d));
        vec(p + "attn.query.bias", zeros(d));
        matrix(p + "attn.key.weight", Matrix(d, d));
        matrix(p + "attn.value.weight", Matrix(d, d));
        vec(p + "attn.value.bias", zeros(d));
        matrix(p + "attn.out.weight", Matrix(d, d));
        vec(p + "attn.out.bias", zeros(d));
    }
    vec("encoder.ln_post.weight", zeros(d));
    vec("encoder.ln_post.bias", zeros(d));

    // Decoder.
    f.tensor("decoder.positional_embedding", {d, text_ctx}, GGML_TYPE_F32, zeros(static_cast<size_t>(d) * text_ctx));
    {
        Matrix embedding(d, vocab);
        for (auto [token, slot] : plan.slots) {
            // Tests may shrink the vocabulary below the special token ids; those rows do not exist
            // in the matrix.
            if (token < vocab) embedding.at(token, slot) = 1.0f;
        }
        matrix("decoder.token_embedding.weight", embedding);
    }
    // Scales the gap between the chosen slot and the others before the softmax, so the choice is
    // nearly certain.
    vec("decoder.ln.weight", filled(d, kFinalNormWeight));
    vec("decoder.ln.bias", zeros(d));

    for (int i = 0; i < dims.text_layers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        const bool table = i == 0;
        Matrix value(d, d), out(d, d), up(d, 4 * d), down(4 * d, d);
        std::vector<float> up_bias(4 * d, 0.0f);
        if (table) {
            for (size_t j = 0; j < plan.flags.size(); ++j) {
                int fd = flag_dim(static_cast<int>(j));
                // Reads about 1 at the marker and nearly 0 at other tokens. Averaged over T tokens
                // of context the flag is about 1/T, which `out` multiplies by the gain.
                value.at(fd, plan.slot(plan.flags[j].marker)) = 1.0f / s;
                out.at(fd, fd) = plan.flags[j].gain;
            }
            for (size_t u = 0; u < plan.units.size(); ++u) {
                const Unit& unit = plan.units[u];
                const int32_t row = static_cast<int32_t>(u);
                if (unit.flag < 0) {
                    // No bias is needed: the input is 10 for the current token and slightly below
                    // zero for others, which the activation all but removes.
                    up.at(row, plan.slot(unit.token)) = kRuleWeight / s;
                } else {
                    const float gain = plan.flags[unit.flag].gain;
                    up.at(row, plan.slot(unit.token)) = kGateWeight / s;
                    up.at(row, flag_dim(unit.flag)) = kFlagWeight / s;
                    // The token alone brings 1000 and must not fire the unit. A language flag in
                    // 20 tokens of context is 0.25 / 20 = 0.0125 and adds 30, so the bias is
                    // -(1000 + 15), half of that above the token. In a context of 4 tokens the
                    // flag adds about 150. Raising kMaxContext lowers the threshold but also
                    // narrows the gap to an unflagged token.
                    up_bias[u] = -(kGateWeight + kFlagWeight * gain / kMaxContext / 2.0f);
                }
                // Looks up slots that make_plan already assigned. A slot created here would be
                // missing from the embedding written above.
                down.at(plan.slot(unit.target), row) = unit.out;
            }
        }
        vec(p + "mlp_ln.weight", filled(d, table ? 1.0f : 0.0f));
        vec(p + "mlp_ln.bias", zeros(d));
        matrix(p + "mlp.0.weight", up);
        vec(p + "mlp.0.bias", up_bias);
        matrix(p + "mlp.2.weight", down);
        vec(p + "mlp.2.bias", zeros(d));
        vec(p + "attn_ln.weight", filled(d, table ? 1.0f : 0.0f));
        vec(p + "attn_ln.bias", zeros(d));
        matrix(p + "attn.query.weight", Matrix(d, d));
        vec(p + "attn.query.bias", zeros(d));
        matrix(p + "attn.key.weight", Matrix(d, d));
        matrix(p + "attn.value.weight", value);
        vec(p + "attn.value.bias", zeros(d));
        matrix(p + "attn.out.weight", out);
        vec(p + "attn.out.bias", zeros(d));
        // Cross-attention is zero in the table block too, so nothing from the audio reaches the
        // chosen text.
        vec(p + "cross_attn_ln.weight", zeros(d));
        vec(p + "cross_attn_ln.bias", zeros(d));
        matrix(p + "cross_attn.query.weight", Matrix(d, d));
        vec(p + "cross_attn.query.bias", zeros(d));
        matrix(p + "cross_attn.key.weight", Matrix(d, d));
        matrix(p + "cross_attn.value.weight", Matrix(d, d));
        vec(p + "cross_attn.value.bias", zeros(d));
        matrix(p + "cross_attn.out.weight", Matrix(d, d));
        vec(p + "cross_attn.out.bias", zeros(d));
    }
}

}  // namespace

ModelDims test_dims() { return ModelDims{}; }

// Like test_dims() and small_dims(), this keeps 64 dimensions per head: 512 / 8 here, 768 / 12
// there.
ModelDims base_dims() {
    ModelDims dims;
    dims.state = 512;
    dims.heads = 8;
    dims.audio_layers = 6;
    dims.text_layers = 6;
    return dims;
}

ModelDims small_dims() {
    ModelDims dims;
    dims.state = 768;
    dims.heads = 12;
    dims.audio_layers = 12;
    dims.text_layers = 12;
    return dims;
}

Script split_script(const std::string& text) {
    Script pieces;
    // An empty text means no pieces, not one empty piece, so the script ends at once.
    if (text.empty()) return pieces;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        // Empty pieces are kept: "a||b" gives "a", "", "b", and "a|" gives "a", "".
        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return pieces;
}

std::string write_scripted_model(const ScriptedModel& model, FileCut cut, const std::filesystem::path& out) {
    try {
        // Planned before the file is opened, so a script that does not fit leaves an existing file
        // untouched.
        Plan plan = make_plan(model);
        const ModelDims& dims = model.dims;
        const ModelShape& shape = model.shape;
        std::streamoff weights_start = 0;
        std::streamoff end = 0;
        {
            ModelFile f(out);
            f.i32(static_cast<int32_t>(GGML_FILE_MAGIC));
            // whisper.cpp reads these by position. State and heads appear twice, for the audio and
            // the text side.
            for (int32_t v : {shape.vocab, shape.audio_ctx, dims.state, dims.heads, dims.audio_layers, shape.text_ctx, dims.state,
                              dims.heads, dims.text_layers, kMels, file_type(model.weights)})
                f.i32(v);

            f.i32(kMels);
            f.i32(shape.filter_bins);
            std::vector<float> filters(static_cast<size_t>(kMels) * shape.filter_bins, 0.0f);
            f.bytes(filters.data(), filters.size() * sizeof(float));

            // Only tokens with a text are listed, and fewer when a test shrinks the vocabulary.
            const int32_t tokens = std::min(kTextTokens, shape.vocab);
            f.i32(tokens);
            for (int32_t id = 0; id < tokens; ++id) {
                std::string text;
                if (auto it = plan.texts.find(id); it != plan.texts.end()) {
                    text = it->second;
                } else if (id >= 32 && id < 127) {
                    text = std::string(1, static_cast<char>(id));  // " " among them
                } else if (id == 0 && tokens <= 32) {
                    text = " ";  // a tiny vocabulary still has the blank
                }
                // Ids without a planned or ASCII text are still written, with length 0, because
                // the position in the list is the token id.
                f.i32(static_cast<int32_t>(text.size()));
                f.bytes(text.data(), text.size());
            }
            weights_start = f.position();
            if (cut != FileCut::header_only) write_weights(f, dims, shape, tensor_type(model.weights), plan);
            // Flushed before the end is measured, so a full disk throws here and bad positions
            // never reach the resize.
            f.flush();
            end = f.position();
        }
        if (cut == FileCut::truncated) {
            // The block above has closed the file by now. Half of the weights stay: with weights
            // from 100 to 1100, the file is cut to 600 bytes, so the header and vocabulary remain
            // whole.
            std::filesystem::resize_file(out, static_cast<uintmax_t>(weights_start + (end - weights_start) / 2));
        }
        return {};
    } catch (const std::exception& e) {
        // A failure after the file was created leaves the partial file on disk.
        return e.what();
    }
}

}  // namespace murenta::tools
