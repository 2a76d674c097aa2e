// SttEngine: at most one loaded whisper.cpp model, and the transcription of
// 16 kHz mono float samples with it.
//
// Not thread-safe by itself: the one engine of the program is shared behind
// a mutex, and every caller holds that mutex for the whole call (a load for
// the whole reading of the model file, a transcription for the whole run).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct whisper_context;

namespace murenta {

// The sentence for a non-zero result of whisper_full_with_state.
std::string whisper_run_error_text(int code);

class SttEngine {
public:
    SttEngine();  // empty: no model loaded
    ~SttEngine();
    SttEngine(const SttEngine&) = delete;
    SttEngine& operator=(const SttEngine&) = delete;

    // Reads the model file at `path` and, once it has loaded, replaces the
    // loaded model (if any) and records `model_id`. On failure
    // ("Failed to create a new whisper context.") the engine keeps the model
    // it had. Blocks for as long as the file takes to read.
    Result<void> load(const std::filesystem::path& path, std::string model_id);

    // Empties the engine; the model is freed once no transcription uses it.
    void unload();

    // The catalogue id of the loaded model; empty when none is loaded.
    const std::optional<std::string>& model_id() const { return model_id_; }
    bool loaded() const { return context_ != nullptr; }

    // Transcribes `samples` (mono, 16 kHz) in `language` (handed to
    // whisper.cpp unchanged; "auto" detects it), with `prompt` trimmed as the
    // initial prompt when it holds more than white space. Returns the text,
    // possibly empty, or whisper.cpp's error sentence. Blocks for the whole
    // run; uses 4 threads of whisper.cpp's own.
    Result<std::string> transcribe(std::span<const float> samples, std::string_view language,
                                   std::optional<std::string_view> prompt) const;

private:
    class DecodingState;

    std::optional<std::string> model_id_;
    std::shared_ptr<whisper_context> context_;  // set together with model_id_
    // Made by the first transcription of the loaded model; under the caller's
    // mutex like the rest of the engine.
    mutable std::unique_ptr<DecodingState> state_;
};

}  // namespace murenta
