#include "stt/engine.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "stt/model_file_check.h"
#include "stt/text_cleanup.h"
#include "whisper.h"
#ifdef MURENTA_WHISPER_BACKEND_DL
#include "ggml-backend.h"
#endif

namespace murenta {

namespace {

constexpr const char* kContextFailed = "Failed to create a new whisper context.";
constexpr int kThreads = 4;

// whisper.cpp and ggml narrate every load and run on stderr, which is kept
// for the audio stream's errors; the engine reports its failures itself.
void silence_library_logs() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

#ifdef MURENTA_WHISPER_BACKEND_DL
// The CPU back end is a module picked for this processor at run time; it has
// to be registered with ggml before the first model is read.
void load_cpu_backend() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_backend_load_all(); });
}
#endif

whisper_context_params context_params() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = whisper_aheads{0, nullptr};
    params.dtw_mem_size = 134217728;  // 128 MiB
    return params;
}

}  // namespace

// The decoding state of the loaded model, made by the first transcription
// and kept for the next ones; it keeps the model alive while it exists.
class SttEngine::DecodingState {
public:
    explicit DecodingState(std::shared_ptr<whisper_context> context)
        : context_(std::move(context)), state_(whisper_init_state(context_.get())) {}

    explicit operator bool() const { return state_ != nullptr; }
    whisper_context* context() const { return context_.get(); }
    whisper_state* get() const { return state_.get(); }

private:
    struct Free {
        void operator()(whisper_state* state) const { whisper_free_state(state); }
    };
    std::shared_ptr<whisper_context> context_;  // released after the state
    std::unique_ptr<whisper_state, Free> state_;
};

std::string whisper_run_error_text(int code) {
    switch (code) {
        case -1: return "Failed to calculate the spectrogram for some reason.";
        case 7: return "Failed to run the encoder.";
        case 8: return "Failed to run the decoder.";
        default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

SttEngine::SttEngine() = default;
SttEngine::~SttEngine() = default;

Result<void> SttEngine::load(const std::filesystem::path& path, std::string model_id) {
    silence_library_logs();
#ifdef MURENTA_WHISPER_BACKEND_DL
    load_cpu_backend();
#endif
    // whisper.cpp would take a cut file for an empty model or abort on some
    // malformed ones; such a file is refused here as not loadable.
    if (auto checked = check_model_file(path); !checked) {
        log_line("modelo recusado (" + path.string() + "): " + checked.error());
        return fail(kContextFailed);
    }
    // The path goes to whisper.cpp as the file system's own bytes, so that a
    // name that is no valid UTF-8 still opens.
    whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
    if (raw == nullptr) return fail(kContextFailed);
    // The old model goes only now that the new one is ready.
    state_.reset();
    context_ = std::shared_ptr<whisper_context>(raw, whisper_free);
    model_id_ = std::move(model_id);
    return {};
}

void SttEngine::unload() {
    state_.reset();
    context_.reset();
    model_id_.reset();
}

Result<std::string> SttEngine::transcribe(std::span<const float> samples, std::string_view language,
                                          std::optional<std::string_view> prompt) const {
    if (!context_) return fail("modelo não carregado");

    // A state holds some hundred megabytes of buffers for the model: made
    // and freed for every dictation on whichever pool thread ran it, they
    // left the freed memory scattered over the allocator's per-thread
    // arenas, and the process grew with every dictation. Each run starts the
    // state afresh (no context is carried over from the last text).
    if (!state_) {
        auto made = std::make_unique<DecodingState>(context_);
        if (!*made) return fail(kContextFailed);
        state_ = std::move(made);
    }
    const DecodingState& state = *state_;

    // whisper.cpp takes C strings: an embedded NUL would cut them short.
    if (language.find('\0') != std::string_view::npos) return fail("o idioma contém um caractere nulo");
    if (prompt && prompt->find('\0') != std::string_view::npos) return fail("o prompt contém um caractere nulo");
    const std::string language_text(language);
    const std::string prompt_text(prompt ? trim_white_space(*prompt) : std::string_view{});

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = kThreads;
    params.language = language_text.c_str();
    if (!prompt_text.empty()) params.initial_prompt = prompt_text.c_str();
    params.translate = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_nst = true;
    params.no_context = true;  // the kept state carries nothing into the next text

    if (samples.empty()) return fail("Input sample buffer was empty.");

    const int code = whisper_full_with_state(state.context(), state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
    if (code != 0) return fail(whisper_run_error_text(code));

    std::vector<std::string> segments;
    const int count = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < count; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (text != nullptr) segments.emplace_back(text);
    }
    return clean_transcript(segments);
}

}  // namespace murenta
