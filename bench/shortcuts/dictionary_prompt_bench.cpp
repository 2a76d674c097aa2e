// Local recognition time with the user's dictionary as the prompt: a scripted
// model with the real base model's dimensions (the encoder does the real
// model's work), 5 s of audio, greedy decoding with 4 threads as in a
// dictation. Each dictionary is run with the bounded prompt the pipeline
// builds and with every word joined, as the pipeline did before; a 10 MB word
// is not tried joined (whisper.cpp's tokeniser overflows the stack on it).
// Prints figures; not a test.
//
//   bench_dictionary_prompt [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scripted_model.h"
#include "shortcuts/dictionary_prompt.h"
#include "stt/engine.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string joined(const std::vector<std::string>& words) {
    std::string prompt;
    // The separator goes in front of a word once the prompt has text, so {"a", "b"} gives "a, b"
    // and an empty list gives an empty string.
    for (const auto& word : words) prompt += (prompt.empty() ? "" : ", ") + word;
    return prompt;
}

// whisper.cpp's own tokenising of a prompt, the work that the bound limits.
double tokenise_ms(whisper_context* context, const std::string& prompt, int runs) {
    std::vector<double> times;
    // One slot for each byte of the prompt plus 16 spare, so the buffer is not empty even for an
    // empty prompt. It is allocated ahead of the loop to keep its cost, 10 MB prompts or not, out
    // of the times.
    std::vector<whisper_token> tokens(prompt.size() + 16);
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        (void)whisper_tokenize(context, prompt.c_str(), tokens.data(), static_cast<int>(tokens.size()));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted times: index 1 of 3 runs, and with an even count the upper of the
    // two middle values (index 2 of 4). It needs at least one run, which main guarantees.
    return times[times.size() / 2];
}

double median_ms(murenta::SttEngine& engine, const std::vector<float>& samples, const std::string& prompt, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto text = engine.transcribe(samples, "pt", prompt);
        // The time is taken before the result is looked at, so the figure holds the transcription
        // alone.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A failed call could end early and pass for a fast one, so the bench stops instead of
        // recording it in a median.
        if (!text) {
            std::printf("transcription failed: %s\n", text.error().c_str());
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the max lifts that and negative values to 1,
    // since both median helpers index into a list that must not be empty.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // The process id in the name keeps two benches running at once out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("murenta-prompt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    murenta::tools::ScriptedModel model;
    model.dims = murenta::tools::base_dims();
    model.weights = murenta::tools::WeightType::q5_1;
    model.default_text = murenta::tools::split_script(" olá| mundo| isto| é| um| teste");
    const fs::path path = dir / "ggml-base-q5_1.bin";
    // The writer reports success with an empty string, so a non-empty one is the error text.
    if (auto error = murenta::tools::write_scripted_model(model, murenta::tools::FileCut::none, path); !error.empty()) {
        std::printf("cannot write the model: %s\n", error.c_str());
        return 1;
    }
    murenta::SttEngine engine;
    if (auto loaded = engine.load(path, "base-q5_1"); !loaded) {
        std::printf("cannot load the model: %s\n", loaded.error().c_str());
        return 1;
    }
    // Silenced before the second context loads, so that whisper.cpp's own messages do not land
    // between the rows of the table.
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    // A context of the bench's own on the same model file, so that tokenising can be timed apart
    // from recognition. The pointer releases it through whisper_free, and a failed load leaves it
    // null, which is checked next.
    std::unique_ptr<whisper_context, void (*)(whisper_context*)> tokeniser(
        whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params()), whisper_free);
    if (!tokeniser) {
        std::printf("cannot load the model for tokenising\n");
        return 1;
    }
    std::vector<float> samples(16000 * 5);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // A 140 Hz tone whose loudness swings between 0 and 0.2 three times a second.
        samples[i] = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) * std::sin(2 * M_PI * 140.0 * t));
    }

    std::vector<std::string> fifty, ten_thousand;
    for (int i = 0; i < 50; ++i) fifty.push_back("termo" + std::to_string(i));
    // Counting from 100,000 keeps every word at 13 bytes. Joined, they make 10,000 * 13 + 9,999 *
    // 2 = 149,998 bytes.
    for (int i = 0; i < 10'000; ++i) ten_thousand.push_back("palavra" + std::to_string(100'000 + i));
    struct Case {
        const char* name;
        std::vector<std::string> words;
        bool try_joined;
    };
    // The first row has no words and is the baseline that the other bounded figures are held
    // against. The 20,000-character word is joined only when a single run was asked for.
    const Case cases[] = {
        {"no dictionary", {}, true},
        {"50 words", fifty, true},
        {"10,000 words", ten_thousand, true},
        {"one 128-character word", {std::string(murenta::kPromptWordBytes, 'a')}, true},
        {"one 2,000-character word", {std::string(2'000, 'a')}, true},
        {"one 20,000-character word", {std::string(20'000, 'a')}, runs == 1},
        {"one 10 MB word", {std::string(10'000'000, 'a')}, false},
    };
    std::printf("local recognition of 5 s, base-sized scripted model, median of %d run(s)\n", runs);
    std::printf("  %-26s | %-36s | %-36s\n", "dictionary", "bounded prompt (now)", "every word joined (before)");
    std::printf("  %-26s | %8s %11s %14s | %8s %11s %14s\n", "", "bytes", "tokenise", "recognition", "bytes",
                "tokenise", "recognition");
    for (const Case& c : cases) {
        // Building the prompt is timed once, not as a median, and added to the tokenise median
        // below.
        const auto build_start = Clock::now();
        const std::string bounded = murenta::dictionary_prompt_text(c.words);
        const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();
        // The arguments are worked out before printf prints, so the left half of a row appears
        // when both of its measurements are over.
        std::printf("  %-26s | %8zu %8.2f ms %11.0f ms", c.name, bounded.size(),
                    build_ms + tokenise_ms(tokeniser.get(), bounded, runs), median_ms(engine, samples, bounded, runs));
        // Shows the bounded half at once, since the joined half may take much longer to measure.
        std::fflush(stdout);
        if (c.try_joined) {
            // Joined outside the measuring calls, so the right-hand tokenise figure has no
            // building time in it, unlike the left-hand one.
            const std::string all = joined(c.words);
            std::printf(" | %8zu %8.2f ms %11.0f ms\n", all.size(), tokenise_ms(tokeniser.get(), all, runs),
                        median_ms(engine, samples, all, runs));
        } else {
            std::printf(" | %36s\n", "not run");
        }
        std::fflush(stdout);
    }
    std::printf("  (the bounded tokenise figure includes building the prompt; the 20,000-character word is\n"
                "   joined only with 1 run, the 10 MB word never: it overflows the tokeniser's stack)\n");
    std::printf("  goal: every bounded recognition figure within noise of the one without a dictionary\n");
    // With an error code, remove_all reports a failed clean-up there instead of throwing after the
    // figures are printed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
