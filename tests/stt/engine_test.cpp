// SttEngine against the real whisper.cpp. The models are scripted: all-zero
// weights but for a lookup table, so whisper.cpp decodes a chosen text
// whatever the audio (see tools/gen_whisper_model).
#include "stt/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "scripted_model.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using murenta::testing::TempDir;
using tools::FileCut;
using tools::ScriptedModel;
using tools::WeightType;

constexpr const char* kContextFailed = "Failed to create a new whisper context.";

// Two seconds of a quiet tone: the scripted models ignore the audio anyway.
std::vector<float> speech(double seconds = 2.0) {
    // whisper.cpp takes 16000 samples a second, so the default of 2.0 gives 32000 samples and
    // speech(0.2) gives 3200.
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(i * 0.05));
    return samples;
}

// The bars in text part the tokens, and a leading blank belongs to its token: " modelo| a" comes
// back from the engine as "modelo a". This is the default text, given when no language or prompt
// rule of the model applies.
ScriptedModel saying(const std::string& text, WeightType type = WeightType::q8_0) {
    ScriptedModel m;
    m.dims = tools::test_dims();
    m.weights = type;
    m.default_text = tools::split_script(text);
    return m;
}

class SttEngineTest : public ::testing::Test {
protected:
    // Checks with EXPECT because a fatal ASSERT can only stand in a function that returns void.
    // Loops call it again with the same name, so a new file takes the place of the old one.
    fs::path write(const std::string& name, const ScriptedModel& model, FileCut cut = FileCut::none) {
        const fs::path path = dir_.path() / name;
        const std::string error = tools::write_scripted_model(model, cut, path);
        EXPECT_EQ(error, "");
        return path;
    }

    // A failure comes back as text too, with the error between angle brackets, so the caller's
    // EXPECT_EQ shows it beside the text it wanted.
    std::string text_of(const SttEngine& engine, std::string_view language = "pt",
                        std::optional<std::string_view> prompt = std::nullopt) {
        auto result = engine.transcribe(samples_, language, prompt);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? *result : "<" + result.error() + ">";
    }

    TempDir dir_;
    std::vector<float> samples_ = speech();
};

TEST_F(SttEngineTest, TranscribeWithoutAModelFails) {
    SttEngine engine;
    EXPECT_FALSE(engine.loaded());
    EXPECT_FALSE(engine.model_id().has_value());
    auto result = engine.transcribe(samples_, "pt", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "modelo não carregado");
}

TEST_F(SttEngineTest, TranscribeAfterUnloadFails) {
    SttEngine engine;
    ASSERT_TRUE(engine.load(write("a.bin", saying(" modelo| a")), "base-q5_1").ok());
    engine.unload();
    EXPECT_FALSE(engine.model_id().has_value());
    auto result = engine.transcribe(samples_, "pt", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "modelo não carregado");
}

TEST_F(SttEngineTest, LoadsEachWeightTypeAndTranscribes) {
    for (WeightType type : {WeightType::f16, WeightType::q8_0, WeightType::q5_1}) {
        SttEngine engine;
        // The id is only what the caller says: the f16 and q8_0 files load under "base-q5_1" too,
        // so the engine does not hold it against the weights.
        const auto loaded = engine.load(write("m.bin", saying(" bom| dia", type)), "base-q5_1");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(engine.model_id(), "base-q5_1");
        EXPECT_EQ(text_of(engine), "bom dia");
    }
}

TEST_F(SttEngineTest, ALoadReplacesTheModel) {
    SttEngine engine;
    ASSERT_TRUE(engine.load(write("a.bin", saying(" modelo| a")), "base-q5_1").ok());
    EXPECT_EQ(text_of(engine), "modelo a");
    ASSERT_TRUE(engine.load(write("b.bin", saying(" modelo| b")), "small-q5_1").ok());
    EXPECT_EQ(engine.model_id(), "small-q5_1");
    EXPECT_EQ(text_of(engine), "modelo b");
}

TEST_F(SttEngineTest, AFailedLoadKeepsTheLoadedModel) {
    const fs::path junk = dir_.path() / "junk.bin";
    std::ofstream(junk) << "<html>not found</html>";
    const fs::path empty = dir_.path() / "empty.bin";
    // The braces matter: std::ofstream(empty); would be read as the declaration of a variable
    // named empty. The temporary creates the file and closes it at the end of the statement.
    std::ofstream{empty};
    const fs::path folder = dir_.path() / "folder.bin";
    fs::create_directory(folder);
    const fs::path head = write("head.bin", saying(" x"), FileCut::header_only);
    const fs::path header_cut = dir_.path() / "cut-header.bin";
    fs::copy_file(head, header_cut);
    // 30 bytes end inside the sizes that follow the 4-byte magic: six 4-byte values fit (4 + 24 =
    // 28) and the seventh is cut after two bytes. The cut is made on a copy, since head is a case
    // of its own.
    fs::resize_file(header_cut, 30);
    // Complete in its layout, so only whisper.cpp itself refuses it.
    const fs::path renamed = write("renamed.bin", saying(" x"));
    {
        std::fstream file(renamed, std::ios::in | std::ios::out | std::ios::binary);
        // Reads through the stream buffer, so reaching the end sets no flag on file and the seekp
        // below still works.
        std::string bytes((std::istreambuf_iterator<char>(file)), {});
        const size_t at = bytes.find("decoder.ln.bias");
        ASSERT_NE(at, std::string::npos);
        // Offset 14 is the last of the name's 15 characters, so it becomes "decoder.ln.biaz". The
        // length stays the same, and with it each offset behind the name. The closing brace
        // flushes the file before it is loaded.
        file.seekp(static_cast<std::streamoff>(at + 14));
        file.put('z');
    }

    const std::pair<const char*, fs::path> bad[] = {
        {"missing", dir_.path() / "missing.bin"},
        {"empty", empty},
        {"directory", folder},
        {"not a model", junk},
        {"header only", head},
        {"cut inside the header", header_cut},
        {"cut inside the weights", write("cut.bin", saying(" x"), FileCut::truncated)},
        {"all f32", write("f32.bin", saying(" x", WeightType::f32))},
        {"unknown tensor name", renamed},
    };

    SttEngine engine;
    ASSERT_TRUE(engine.load(write("a.bin", saying(" modelo| a")), "base-q5_1").ok());
    for (const auto& [what, path] : bad) {
        // Offered under another id than the loaded one, so that an id taken over before the load
        // has succeeded would show.
        const auto result = engine.load(path, "small-q5_1");
        ASSERT_FALSE(result.ok()) << what;
        EXPECT_EQ(result.error(), kContextFailed) << what;
        EXPECT_EQ(engine.model_id(), "base-q5_1") << what;
    }
    EXPECT_EQ(text_of(engine), "modelo a");

    SttEngine empty_engine;
    EXPECT_EQ(empty_engine.load(head, "base-q5_1").error(), kContextFailed);
    EXPECT_FALSE(empty_engine.loaded());
    EXPECT_FALSE(empty_engine.model_id().has_value());
}

TEST_F(SttEngineTest, CleansTheLibrarysText) {
    // A bracketed or ♪ part goes even when it spans tokens, and the blanks around it become one. A
    // bracket that never closes takes the rest with it: " fim [sem fecho" gives "fim". Runs of
    // blanks, tabs and line breaks shrink to one blank, with none at the ends.
    struct Case {
        const char* script;
        const char* expected;
    };
    // Token texts that whisper.cpp's non-speech suppression does not catch
    // (it only knows the bare symbols).
    const Case cases[] = {
        {" olá| [Música]| mundo", "olá mundo"},
        {" [aplausos]", ""},
        {" bom| ♪la| la♪| dia", "bom dia"},
        {" fim| [sem| fecho", "fim"},
        {"  muitos|\tespaços|\n aqui", "muitos espaços aqui"},
    };
    SttEngine engine;
    for (const Case& c : cases) {
        ASSERT_TRUE(engine.load(write("m.bin", saying(c.script)), "base-q5_1").ok());
        EXPECT_EQ(text_of(engine), c.expected) << c.script;
    }
}

// Runs its tests on one model that shows in its text what reached the decoder. The prompt word
// decides first, then the language, and " texto| comum" is left for a call that matches neither.
class LanguageAndPrompt : public SttEngineTest {
protected:
    void SetUp() override {
        ScriptedModel m = saying(" texto| comum");
        m.detected_language = "pt";
        m.language_texts.push_back({"pt", tools::split_script(" em| português")});
        m.language_texts.push_back({"en", tools::split_script(" in| english")});
        m.prompt_word = "Murenta";
        m.prompt_text = tools::split_script(" com| dicionário");
        ASSERT_TRUE(engine_.load(write("lp.bin", m), "base-q5_1").ok());
    }
    SttEngine engine_;
};

TEST_F(LanguageAndPrompt, TheLanguageReachesTheDecoderUnchanged) {
    EXPECT_EQ(text_of(engine_, "pt"), "em português");
    EXPECT_EQ(text_of(engine_, "en"), "in english");
    EXPECT_EQ(text_of(engine_, "es"), "texto comum");
    // "auto" lets whisper.cpp detect it; this model detects Portuguese.
    EXPECT_EQ(text_of(engine_, "auto"), "em português");
}

TEST_F(LanguageAndPrompt, ThePromptIsTrimmedAndOnlySetWhenNotBlank) {
    // The blanks to trim go beyond ASCII: U+00A0, U+3000 and U+2029 count too, and a prompt made
    // only of blanks acts like none.
    struct Case {
        std::optional<std::string_view> prompt;
        const char* expected;
    };
    // " Murenta" (with its blank) is a token of its own that the model does
    // not react to, so an untrimmed prompt would give the common text.
    const Case cases[] = {
        {std::nullopt, "texto comum"},
        {"Murenta", "com dicionário"},
        {"  Murenta \t\n", "com dicionário"},
        {"\u00A0\u3000Murenta\u2029", "com dicionário"},
        {"", "texto comum"},
        {" \t\n\u3000", "texto comum"},
        {"outra coisa", "texto comum"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(engine_, "es", c.prompt), c.expected) << (c.prompt ? *c.prompt : "<none>");
    }
    // The prompt wins over the language's own text in this model.
    EXPECT_EQ(text_of(engine_, "pt", "Murenta"), "com dicionário");
}

TEST_F(LanguageAndPrompt, ANulInTheLanguageOrPromptIsRefused) {
    using namespace std::string_view_literals;
    // The sv suffix keeps all three characters; from a plain literal the view would end at the
    // NUL. whisper.cpp takes both values as C strings, so unchecked it would see "p" here and "Mu"
    // below.
    auto language = engine_.transcribe(samples_, "p\0t"sv, std::nullopt);
    ASSERT_FALSE(language.ok());
    EXPECT_EQ(language.error(), "o idioma contém um caractere nulo");
    auto prompt = engine_.transcribe(samples_, "pt", "Mu\0renta"sv);
    ASSERT_FALSE(prompt.ok());
    EXPECT_EQ(prompt.error(), "o prompt contém um caractere nulo");
    EXPECT_EQ(text_of(engine_, "en"), "in english");
}

TEST_F(SttEngineTest, ShortInputIsTranscribedAndEmptyInputRefused) {
    SttEngine engine;
    ASSERT_TRUE(engine.load(write("sim.bin", saying(" sim")), "base-q5_1").ok());
    // whisper.cpp 1.9.1 transcribes anything from about 100 ms on; the
    // engine adds no cut-off of its own.
    const std::vector<float> short_sim = speech(0.2);
    auto result = engine.transcribe(short_sim, "pt", std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "sim");

    // An empty buffer is an error, not an empty text: a model whose whole text is cleaned away, as
    // with " [aplausos]" above, succeeds with "".
    auto empty = engine.transcribe({}, "pt", std::nullopt);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "Input sample buffer was empty.");
}

// Files that pass as complete but carry sizes whisper.cpp does not survive:
// each one overflowed a buffer or aborted the process at the load or the
// first transcription.
TEST_F(SttEngineTest, SizesNoReleasedModelCarriesAreRefusedAndTheModelKept) {
    struct Case {
        const char* what;
        int32_t tools::ModelShape::*field;
        int32_t value;
    };
    const Case cases[] = {
        {"4000 filter bins", &tools::ModelShape::filter_bins, 4000},
        {"text context 2", &tools::ModelShape::text_ctx, 2},
        {"vocabulary 300", &tools::ModelShape::vocab, 300},
        {"audio context 20000", &tools::ModelShape::audio_ctx, 20000},
    };
    SttEngine engine;
    ASSERT_TRUE(engine.load(write("a.bin", saying(" modelo| a")), "base-q5_1").ok());
    for (const Case& c : cases) {
        ScriptedModel model = saying(" x");
        // The dot binds tighter than .*, so this reads c.field first and then applies it to
        // model.shape. A new model for each case keeps earlier changes out.
        model.shape.*c.field = c.value;
        const fs::path path = write("hostile.bin", model);
        ::testing::internal::CaptureStdout();
        const auto result = engine.load(path, "small-q5_1");
        // Ends the capture before the assertions: ASSERT returns from the test at once, and
        // googletest allows only one capture of stdout at a time.
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), kContextFailed) << c.what;
        EXPECT_TRUE(log.starts_with("[murenta] modelo recusado (" + path.string() + "): ")) << log;
        EXPECT_EQ(engine.model_id(), "base-q5_1") << c.what;
    }
    EXPECT_EQ(text_of(engine), "modelo a");
}

// Damage of a fixed seed to the header, the tensor table and the length:
// every file ends in a refusal or in a model that transcribes.
TEST_F(SttEngineTest, DamagedFilesEndInARefusalOrAWorkingModel) {
    const fs::path original = write("m.bin", saying(" sim", WeightType::q5_1));
    std::string bytes;
    {
        std::ifstream in(original, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Where each tensor record's head lies.
    const fs::path head = write("head.bin", saying(" sim", WeightType::q5_1), FileCut::header_only);
    std::vector<std::pair<size_t, size_t>> records;  // offset, head length
    // The header_only file stops where the first tensor record starts, so its size is that
    // record's offset. A record is three 4-byte integers, one 4-byte size per dimension, the name
    // and the data; the next one follows directly.
    for (size_t at = fs::file_size(head); at + 12 <= bytes.size();) {
        int32_t dims, name_length, type;
        std::memcpy(&dims, bytes.data() + at, 4);
        std::memcpy(&name_length, bytes.data() + at + 4, 4);
        std::memcpy(&type, bytes.data() + at + 8, 4);
        int64_t elements = 1;
        for (int32_t i = 0; i < dims; ++i) {
            int32_t ne;
            std::memcpy(&ne, bytes.data() + at + 12 + 4 * i, 4);
            elements *= ne;
        }
        // With two dimensions and a name of 20 characters the head takes 12 + 8 + 20 = 40 bytes.
        const size_t head_length = 12 + 4 * static_cast<size_t>(dims) + static_cast<size_t>(name_length);
        records.emplace_back(at, head_length);
        // Quantized weights are stored in blocks, so the size goes by blocks: 1024 elements of
        // q5_1, in blocks of 32 elements and 24 bytes, take 32 * 24 = 768 bytes.
        const size_t data = static_cast<size_t>(elements) / static_cast<size_t>(ggml_blck_size(ggml_type(type))) *
                            ggml_type_size(ggml_type(type));
        at += head_length + data;
    }
    // Checks the walk itself: one wrong length would make it read weights as a record's head and
    // miss the count of 50.
    ASSERT_EQ(records.size(), 7u + 15u + 4u + 24u);

    // The fixed seed makes the rounds repeat from run to run. The standard fixes the numbers of
    // mt19937 but not how uniform_int_distribution maps them, so another standard library may
    // damage other bytes.
    std::mt19937 random(20261216);
    // Gives 0 to below - 1. below must not be 0, as the subtraction would wrap to the largest
    // size_t.
    auto pick = [&](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); };
    auto damage = [&](std::string& file, size_t at) {
        if (pick(2) == 0) {
            file[at] = static_cast<char>(file[at] ^ (1 << pick(8)));
        } else {
            file[at] = static_cast<char>(pick(256));
        }
    };
    int refused = 0, transcribed = 0;
    // These are 56 bytes; the 80 * 201 filter floats behind them take 64320, so filters_end is
    // 64376.
    const size_t sizes_end = 4 + 11 * 4 + 8;  // magic, sizes, mel filter sizes
    const size_t filters_end = sizes_end + 80 * 201 * sizeof(float);
    // Of the 100 rounds 36 hit the sizes, 10 the filter values, 36 the head of a tensor record and
    // 18 the length. Each starts from the undamaged bytes, so the damage does not add up.
    for (int round = 0; round < 100; ++round) {
        std::string file = bytes;
        if (round < 36) {
            damage(file, pick(sizes_end));
        } else if (round < 46) {
            // Filter values (NaN among them): the file stays loadable.
            for (int i = 0; i < 64; ++i) damage(file, sizes_end + pick(filters_end - sizes_end));
        } else if (round < 82) {
            const auto [at, length] = records[pick(records.size())];
            damage(file, at + pick(length));
        } else {
            file.resize(pick(bytes.size()));
        }
        const fs::path path = dir_.path() / "damaged.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
        SttEngine engine;
        ::testing::internal::CaptureStdout();
        const auto loaded = engine.load(path, "base-q5_1");
        ::testing::internal::GetCapturedStdout();
        if (!loaded) {
            EXPECT_EQ(loaded.error(), kContextFailed);
            ++refused;
            continue;
        }
        // Only success is asked for, not "sim": damage that still loads may change the text.
        const auto text = engine.transcribe(speech(1.0), "pt", std::nullopt);
        EXPECT_TRUE(text.ok()) << "round " << round << ": " << text.error();
        ++transcribed;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(transcribed, 0);
    std::printf("damaged files: %d refused, %d loaded and transcribed\n", refused, transcribed);
}

TEST(WhisperRunErrorText, NamesEachResult) {
    // -1, 7 and 8 have a text of their own; -2 and 6 get the generic one with the number at its
    // end.
    EXPECT_EQ(whisper_run_error_text(-1), "Failed to calculate the spectrogram for some reason.");
    EXPECT_EQ(whisper_run_error_text(7), "Failed to run the encoder.");
    EXPECT_EQ(whisper_run_error_text(8), "Failed to run the decoder.");
    EXPECT_EQ(whisper_run_error_text(-2), "Generic whisper error. Varies depending on the function. Error code: -2");
    EXPECT_EQ(whisper_run_error_text(6), "Generic whisper error. Varies depending on the function. Error code: 6");
}

namespace process_memory {

// This process's own memory (private pages), in KiB.
long long private_kib() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    long long total = 0;
    // A line reads like "Private_Dirty:    2048 kB": stoll skips the blanks after the colon and
    // stops at the unit. If the file cannot be opened, the loop never runs and the total is 0.
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            total += std::stoll(line.substr(line.find(':') + 1));
    return total;
}

}  // namespace process_memory

// The program's dictations run on the threads of a pool, one at a time,
// each on whichever thread is free. A decoding state (some hundred
// megabytes at the base model's size) made and freed for each of them left
// its buffers behind in the allocator's arena of every thread that ran one.
TEST_F(SttEngineTest, TranscriptionsTakenInTurnByManyThreadsLeaveTheProcessItsSize) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose; this watches the C library's";
#endif
    ScriptedModel model = saying(" bom| dia", WeightType::q5_1);
    model.dims = tools::base_dims();
    SttEngine engine;
    ASSERT_TRUE(engine.load(write("base.bin", model), "base-q5_1").ok());

    constexpr int threads = 3;
    std::mutex lock;
    std::condition_variable turn_changed;
    int turn = 0;
    std::vector<long long> sizes;
    std::vector<std::thread> pool;
    // t is captured by value, since the loop changes it while the threads run. The 64 KiB of own
    // lie below glibc's default mmap threshold of 128 KiB, so they come from the thread's arena.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Every thread allocates first, so that each has an arena of its own.
            std::vector<char> own(64 * 1024, 'x');
            // Held through the transcription and the measurement, so one thread runs at a time, in
            // the order 0, 1, 2. The threads touch turn and sizes only under it.
            std::unique_lock held(lock);
            turn_changed.wait(held, [&] { return turn == t; });
            // A failed EXPECT does not leave the lambda, so the turn still passes on and the other
            // threads do not wait for ever.
            EXPECT_EQ(text_of(engine), "bom dia");
            sizes.push_back(process_memory::private_kib());
            ++turn;
            turn_changed.notify_all();
        });
    for (auto& thread : pool) thread.join();
    ASSERT_EQ(sizes.size(), static_cast<std::size_t>(threads));
    std::string figures;
    for (const long long size : sizes) figures += " " + std::to_string(size / 1024) + " MB";
    // The first figure already holds the model and what one transcription leaves, so only growth
    // over the two later ones counts. The sizes are in KiB, so the growth must stay below 40 MiB.
    EXPECT_LT(sizes.back() - sizes.front(), 40 * 1024) << "the process after each transcription:" << figures;
}

}  // namespace
}  // namespace murenta
