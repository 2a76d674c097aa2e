// The check of a model file's layout before whisper.cpp reads it, over the
// bytes of a generated model cut and damaged in the ways that matter.
#include "stt/model_file_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>

#include "scripted_model.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

using murenta::testing::TempDir;

// Writes a generated model to a temporary folder and reads it back whole as bytes. The folder
// lives no longer than this call, so the tests work on the returned string. An error from the
// generator throws, so the test fails instead of taking a file that was never written for a
// refused one.
std::string model_bytes(tools::WeightType type, tools::FileCut cut = tools::FileCut::none,
                        tools::ModelShape shape = {}, tools::ModelDims dims = tools::test_dims()) {
    TempDir dir;
    const auto path = dir.path() / "m.bin";
    tools::ScriptedModel model;
    model.dims = dims;
    model.shape = shape;
    model.weights = type;
    model.default_text = {" sim"};
    const std::string error = tools::write_scripted_model(model, cut, path);
    if (!error.empty()) throw std::runtime_error(error);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes the string's own length as the file size, so a shortened string looks like a file that
// really is that short.
Result<void> check(const std::string& bytes) {
    std::istringstream in(bytes);
    return check_model_stream(in, bytes.size());
}

// Copies the value in the host's byte order, at offsets that need not be aligned for an int32_t.
// There is no bounds check: offset + 4 must lie within the string.
void put_i32(std::string& bytes, size_t offset, int32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

// One 32-bit header field of a good model set to another value.
struct HeaderEdit {
    // Printed when the check accepts the edit, to tell which row failed.
    const char* what;
    // Counted from the start of the file: the magic is at 0 and the eleven header fields follow at
    // 4, 8 and so on up to 44.
    size_t offset;
    int32_t value;
};

// One generated model (and its header alone) for the whole suite.
class ModelFileCheck : public ::testing::Test {
protected:
    // Built on first use and then shared by the tests, which copy it before changing a byte.
    static const std::string& good() {
        static const std::string bytes = model_bytes(tools::WeightType::q5_1);
        return bytes;
    }
    // The same type and dimensions as good(), cut before the weights, so its length is also the
    // offset of the first tensor record in good().
    static const std::string& header() {
        static const std::string bytes = model_bytes(tools::WeightType::q5_1, tools::FileCut::header_only);
        return bytes;
    }
    // Each edit starts from a fresh copy of good(), so edits never add up. It asks only that the
    // check fails, not which rule refused the file.
    static void expect_refused(std::span<const HeaderEdit> edits) {
        for (const HeaderEdit& edit : edits) {
            std::string bytes = good();
            put_i32(bytes, edit.offset, edit.value);
            EXPECT_FALSE(check(bytes).ok()) << edit.what;
        }
    }
};

// The counterpart of the refusals below: without it, a check that refused every file would pass
// them.
TEST_F(ModelFileCheck, AcceptsCompleteModelsOfTheRunnableTypes) {
    EXPECT_TRUE(check(good()).ok());
    EXPECT_TRUE(check(model_bytes(tools::WeightType::q8_0)).ok());
    EXPECT_TRUE(check(model_bytes(tools::WeightType::f16)).ok());
}

TEST_F(ModelFileCheck, RefusesCutFiles) {
    // The section ends as offsets: 4 bytes of magic, 44 of header fields, then two 4-byte counts
    // and 80 x 201 floats of mel filters. That puts filters_end at 48 + 8 + 64,320 = 64,376, where
    // the token count begins.
    const size_t magic_end = 4, hparams_end = 48, filters_end = 48 + 8 + 80 * 201 * 4;
    // Cuts fall both on section ends, where what remains is whole as far as it goes, and inside
    // sections: hparams_end + 6 splits the second filter count and filters_end + 2 the token
    // count. The last row lacks a single byte.
    const size_t cuts[] = {0,
                           2,
                           magic_end,
                           30,
                           hparams_end,
                           hparams_end + 6,
                           filters_end - 1,
                           filters_end + 2,
                           header().size() - 3,
                           header().size(),  // everything but the weights
                           header().size() + 7,
                           (header().size() + good().size()) / 2,
                           good().size() - 1};
    for (size_t cut : cuts) {
        const auto result = check(good().substr(0, cut));
        EXPECT_FALSE(result.ok()) << "cut at " << cut;
    }
}

TEST_F(ModelFileCheck, RefusesDamagedHeaders) {
    // Offsets written as 4 + k * 4 name header field k counted from zero, so 4 + 6 * 4 = 28.
    // Offset 48 is the first count of the filter section, and the last row's 64,376 is the token
    // count.
    const HeaderEdit damages[] = {
        {"magic", 0, 0x12345678},
        {"zero vocabulary size", 4, 0},
        {"negative audio state", 12, -512},
        {"text state unlike audio state", 4 + 6 * 4, 96},
        {"heads that do not divide the state", 4 + 3 * 4, 3},
        {"all-f32 file type", 44, 0},
        {"unknown file type", 44, 2099},
        {"mel filters unlike n_mels", 48, 128},
        {"negative token count", 48 + 8 + 80 * 201 * 4, -1},
    };
    expect_refused(damages);
}

// Files complete in their layout whose sizes whisper.cpp does not survive:
// each overflowed a buffer, aborted or ate gigabytes once loaded.
TEST_F(ModelFileCheck, RefusesSizesNoReleasedModelCarries) {
    struct Shaped {
        const char* what;
        tools::ModelShape shape;
    };
    // Applies one edit to a default shape, so each case differs from a good model in a single
    // size.
    auto shaped = [](auto edit) {
        tools::ModelShape shape;
        edit(shape);
        return shape;
    };
    const Shaped cases[] = {
        {"1601 filter bins", shaped([](auto& s) { s.filter_bins = 1601; })},
        {"4000 filter bins", shaped([](auto& s) { s.filter_bins = 4000; })},
        {"20000 filter bins", shaped([](auto& s) { s.filter_bins = 20000; })},
        {"text context 1", shaped([](auto& s) { s.text_ctx = 1; })},
        {"text context 2", shaped([](auto& s) { s.text_ctx = 2; })},
        {"vocabulary 1", shaped([](auto& s) { s.vocab = 1; })},
        {"vocabulary 300", shaped([](auto& s) { s.vocab = 300; })},
        {"vocabulary 50258", shaped([](auto& s) { s.vocab = 50258; })},
        {"audio context 20000", shaped([](auto& s) { s.audio_ctx = 20000; })},
    };
    for (const Shaped& c : cases) {
        // The generator writes the file with the odd size in it, unlike the header edits, which
        // leave the rest of the file as it was.
        EXPECT_FALSE(check(model_bytes(tools::WeightType::q8_0, tools::FileCut::none, c.shape)).ok()) << c.what;
    }
}

TEST_F(ModelFileCheck, RefusesHeaderEditsThatNoTensorMatches) {
    // Only the header changes here; the tensor records keep their old sizes. The two large text
    // contexts also catch sizes worked out in 32 bits: 2^30 extra rows of 64 four-byte values are
    // 2^38 bytes, which wraps to 0 and would leave 448 looking right.
    const HeaderEdit edits[] = {
        {"text context 2^28", 24, 1 << 28},
        {"text context with bit 30 set", 24, 448 | (1 << 30)},
        {"Q6_K file type on a 64-value state", 44, 4014},
        {"Q4_K file type", 44, 2012},
        {"vocabulary 50258", 4, 50258},
        {"English vocabulary on a multilingual embedding", 4, 51864},
        {"audio context 20000", 8, 20000},
        {"33 layers", 20, 33},
        {"a layer more than the file holds", 20, 2},
        {"21 heads", 16, 21},
        {"two heads of 32 values", 16, 2},
        {"two text heads of 32 values", 32, 2},
        {"128 mels over 80-mel filters", 40, 128},
        {"Q8_0 file type on Q5_1 data", 44, 2007},
    };
    expect_refused(edits);
}

// Guards the other side of the size limits: they must still let the base model's dimensions
// through.
TEST_F(ModelFileCheck, AcceptsTheBaseModelsSizes) {
    EXPECT_TRUE(check(model_bytes(tools::WeightType::q5_1, tools::FileCut::none, {}, tools::base_dims())).ok());
}

TEST_F(ModelFileCheck, RefusesARepeatedOrMisshapenTensor) {
    // The first tensor record starts right after the vocabulary.
    const size_t table = header().size();
    std::string bytes = good();
    // A record starts with three 32-bit numbers, at +0, +4 and +8. The sizes follow at +12, four
    // bytes per dimension, and then the name, at +20 for two dimensions.
    int32_t dims, name_length, type;
    std::memcpy(&dims, bytes.data() + table, 4);
    std::memcpy(&name_length, bytes.data() + table + 4, 4);
    std::memcpy(&type, bytes.data() + table + 8, 4);
    // Proves that the offsets point at the expected record. Otherwise the edits below would damage
    // other bytes and be refused for another reason.
    ASSERT_EQ(bytes.substr(table + 12 + 4 * dims, name_length), "encoder.positional_embedding");
    {
        // Swapping the two sizes keeps the element count and the byte length, so only a comparison
        // of each dimension can tell.
        std::string transposed = bytes;
        int32_t ne0, ne1;
        std::memcpy(&ne0, bytes.data() + table + 12, 4);
        std::memcpy(&ne1, bytes.data() + table + 16, 4);
        put_i32(transposed, table + 12, ne1);
        put_i32(transposed, table + 16, ne0);
        EXPECT_FALSE(check(transposed).ok());
    }
    {
        std::string retyped = bytes;
        put_i32(retyped, table + 8, 1);  // f16 where f32 belongs, same element count
        EXPECT_FALSE(check(retyped).ok());
    }
}

TEST_F(ModelFileCheck, RefusesTrailingBytesAndAnExtraTensorHeader) {
    // Five bytes are too few for a record's first three numbers. The 64 bytes of 0x01 are enough
    // for them, and each then reads as 16,843,009.
    EXPECT_FALSE(check(good() + std::string(5, '\0')).ok());
    EXPECT_FALSE(check(good() + std::string(64, '\x01')).ok());
}

TEST_F(ModelFileCheck, RefusesAVocabularyWithoutTheBlankToken) {
    // The vocabulary's token 32 is " "; make it "!".
    std::string bytes = good();
    // The first token's length, just past the 4-byte token count.
    const size_t vocab = 48 + 8 + 80 * 201 * 4 + 4;
    size_t at = vocab;
    // Tokens have no fixed size, each being a 32-bit length and then its bytes, so token 32 is
    // reached by stepping over the 32 before it.
    for (int i = 0; i < 32; ++i) {
        int32_t length;
        std::memcpy(&length, bytes.data() + at, 4);
        at += 4 + static_cast<size_t>(length);
    }
    // The explicit 5 keeps the zero bytes of the length; without it the string would end after
    // \x01.
    ASSERT_EQ(bytes.substr(at, 5), std::string("\x01\0\0\0 ", 5));
    // The length stays 1, so the layout is still whole and only the token's text is wrong.
    bytes[at + 4] = '!';
    EXPECT_FALSE(check(bytes).ok());
}

TEST(ModelFileCheckPath, MissingFileAndDirectoryFail) {
    TempDir dir;
    EXPECT_FALSE(check_model_file(dir.path() / "nenhum.bin").ok());
    // On Linux a directory can be opened for reading and fails only when read, so a successful
    // open is not enough.
    EXPECT_FALSE(check_model_file(dir.path()).ok());
}

}  // namespace
}  // namespace murenta
