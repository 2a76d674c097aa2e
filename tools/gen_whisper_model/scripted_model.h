// Writes whisper.cpp model files whose weights are zero except for a small
// lookup table, so that the real library decodes a chosen text whatever the
// audio. Used by the engine tests and the engine benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace murenta::tools {

enum class WeightType { f32, f16, q8_0, q5_1 };

struct ModelDims {
    int32_t state = 64;        // audio and text state
    int32_t heads = 1;
    int32_t audio_layers = 1;
    int32_t text_layers = 1;   // 2 would be taken for a distilled model
};

// The sizes that every released model shares. Tests change them to write the
// damaged files that the model check must refuse; the tool never does.
struct ModelShape {
    int32_t vocab = 51865;  // multilingual
    int32_t audio_ctx = 1500;
    int32_t text_ctx = 448;
    int32_t filter_bins = 201;
};

ModelDims test_dims();
ModelDims base_dims();   // the dimensions of the real base model
ModelDims small_dims();  // and of the real small one

// One text the model says: the token texts in order (a token text is put
// into the output as it stands, leading blank included).
using Script = std::vector<std::string>;

struct ScriptedModel {
    ModelDims dims;
    ModelShape shape;
    WeightType weights = WeightType::q8_0;
    std::string detected_language = "pt";  // what language detection yields
    Script default_text;                   // said when no rule below applies
    // Said instead of the default when the language token in the context is
    // `language`.
    struct LanguageText {
        std::string language;
        Script text;
    };
    std::vector<LanguageText> language_texts;
    // Said when the initial prompt holds the token `prompt_word` (a token of
    // its own; " " + word is a different token without that effect). Wins
    // over a language text.
    std::string prompt_word;
    Script prompt_text;
};

enum class FileCut {
    none,
    // Everything up to and including the vocabulary, no weights.
    header_only,
    // The file stops in the middle of the weights.
    truncated,
};

// Writes the model file; returns an empty text or the reason it failed.
std::string write_scripted_model(const ScriptedModel& model, FileCut cut, const std::filesystem::path& out);

// "a|b|c" -> {"a", "b", "c"}; the pieces keep their blanks.
Script split_script(const std::string& text);

}  // namespace murenta::tools
