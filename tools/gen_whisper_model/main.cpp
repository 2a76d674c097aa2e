// gen_whisper_model: writes a scripted whisper.cpp model file (see
// scripted_model.h).
//
//   gen_whisper_model OUT [--base|--small] [--type f32|f16|q8_0|q5_1] [--say "a|b"]
//                     [--say-for LANG "a|b"]... [--prompt-word WORD "a|b"]
//                     [--detect LANG] [--cut header|truncated]
//
// A text is given as its token texts separated by "|", blanks kept.
#include <cstdio>
#include <cstring>
#include <string>

#include "scripted_model.h"

namespace {

// Returns 2, so a bad command line can be told from a failed write, which exits with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: gen_whisper_model OUT [--base|--small] [--type f32|f16|q8_0|q5_1] [--say TEXT]\n"
                 "       [--say-for LANG TEXT]... [--prompt-word WORD TEXT] [--detect LANG]\n"
                 "       [--cut header|truncated]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murenta::tools;
    if (argc < 2) return usage();
    const std::string out = argv[1];
    ScriptedModel model;
    model.dims = test_dims();
    FileCut cut = FileCut::none;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // True when n values follow the option at i. With argc 4 and i 2, more(1) holds and
        // more(2) does not; an option short of values then falls through to the final else and
        // prints the usage.
        auto more = [&](int n) { return i + n < argc; };
        if (arg == "--base") {
            model.dims = base_dims();
        } else if (arg == "--small") {
            model.dims = small_dims();
        } else if (arg == "--type" && more(1)) {
            const std::string t = argv[++i];
            if (t == "f32") model.weights = WeightType::f32;
            else if (t == "f16") model.weights = WeightType::f16;
            else if (t == "q8_0") model.weights = WeightType::q8_0;
            else if (t == "q5_1") model.weights = WeightType::q5_1;
            else return usage();
        } else if (arg == "--say" && more(1)) {
            // A repeated --say replaces the earlier text, while each --say-for below adds another
            // rule.
            model.default_text = split_script(argv[++i]);
        } else if (arg == "--say-for" && more(2)) {
            // The language is not checked here. An unknown one is reported by
            // write_scripted_model, so it ends with exit code 1 and a message instead of the usage
            // text.
            std::string language = argv[++i];
            model.language_texts.push_back({language, split_script(argv[++i])});
        } else if (arg == "--prompt-word" && more(2)) {
            // An empty WORD leaves the prompt rule off, since the plan adds it only for a
            // non-empty word.
            model.prompt_word = argv[++i];
            model.prompt_text = split_script(argv[++i]);
        } else if (arg == "--detect" && more(1)) {
            model.detected_language = argv[++i];
        } else if (arg == "--cut" && more(1)) {
            const std::string c = argv[++i];
            if (c == "header") cut = FileCut::header_only;
            else if (c == "truncated") cut = FileCut::truncated;
            else return usage();
        } else {
            return usage();
        }
    }
    // Nothing is written until the whole command line has been accepted, so a usage error leaves
    // an existing OUT untouched.
    const std::string error = write_scripted_model(model, cut, out);
    if (!error.empty()) {
        std::fprintf(stderr, "gen_whisper_model: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
