// The catalogue, the model paths and the pure pieces of the download.
#include "stt/models.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/system_text.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;
using murenta::testing::TempDir;

TEST(ModelCatalog, TwoRowsInOrder) {
    // Stops the test here on another size, since the rows below are read by index.
    ASSERT_EQ(MODEL_CATALOG.size(), 2u);
    EXPECT_EQ(MODEL_CATALOG[0].id, "base-q5_1");
    EXPECT_EQ(MODEL_CATALOG[0].name, "Whisper Base Q5 (rápido)");
    EXPECT_EQ(MODEL_CATALOG[0].file_name, "ggml-base-q5_1.bin");
    // The labels count in units of 1,048,576 bytes: 59,707,625 bytes are about 56.9 of them and
    // 190,085,487 about 181.3.
    EXPECT_EQ(MODEL_CATALOG[0].size_label, "~57 MB \u00B7 recomendado");
    EXPECT_EQ(MODEL_CATALOG[0].size_bytes, 59'707'625u);
    EXPECT_EQ(MODEL_CATALOG[0].sha256_hex, "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898");
    EXPECT_EQ(MODEL_CATALOG[1].id, "small-q5_1");
    EXPECT_EQ(MODEL_CATALOG[1].name, "Whisper Small Q5 (preciso)");
    EXPECT_EQ(MODEL_CATALOG[1].file_name, "ggml-small-q5_1.bin");
    EXPECT_EQ(MODEL_CATALOG[1].size_label, "~181 MB \u00B7 mais lento");
    EXPECT_EQ(MODEL_CATALOG[1].size_bytes, 190'085'487u);
    EXPECT_EQ(MODEL_CATALOG[1].sha256_hex, "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb");
}

TEST(ModelRepository, BuildSettingIsHttpsWithoutTrailingSlash) {
    const auto url = MODEL_REPOSITORY_URL;
    // With no slash at the end, adding "/" and a file name gives no double slash.
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_FALSE(url.ends_with("/"));
}

TEST(ModelPath, KnownIdsGiveTheFileInTheModelsFolder) {
    TempDir data;
    // Neither "a" nor "b" exists yet: model_path makes the models folder with its missing parents,
    // though the model file itself is not there.
    const auto base = model_path(data.path() / "a" / "b", "base-q5_1");
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, data.path() / "a" / "b" / "models" / "ggml-base-q5_1.bin");
    EXPECT_TRUE(fs::is_directory(data.path() / "a" / "b" / "models"));
    const auto small = model_path(data.path(), "small-q5_1");
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, data.path() / "models" / "ggml-small-q5_1.bin");
}

TEST(ModelPath, UnknownIdsFailBeforeTouchingTheDisk) {
    // Ids match exactly: another case, a trailing blank, an empty id and a path are all unknown.
    for (std::string_view id : {"Base-q5_1", "base-q5_1 ", "", "../base-q5_1", "tiny"}) {
        // A new folder for each id, so that nothing made for one can affect the next.
        TempDir data;
        const auto path = model_path(data.path(), id);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "modelo desconhecido: " + std::string(id));
        EXPECT_FALSE(is_model_installed(data.path(), id));
        // Comes after both calls, because for a known id is_model_installed makes the folder too.
        EXPECT_FALSE(fs::exists(data.path() / "models")) << id;
    }
}

// Two obstacles give the same error: a plain file where the models folder goes, and one where the
// data folder goes.
TEST(ModelPath, FolderThatCannotBeMadeGivesTheFileSystemText) {
    TempDir data;
    std::ofstream(data.path() / "models") << "a file where the folder goes";
    const auto path = model_path(data.path(), "base-q5_1");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), testing::system_error_text(ENOTDIR));
    std::ofstream(data.path() / "plain") << "a file where the data folder goes";
    const auto below = model_path(data.path() / "plain", "base-q5_1");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), testing::system_error_text(ENOTDIR));
    // The failure to make the folder becomes a plain false here, with no error text.
    EXPECT_FALSE(is_model_installed(data.path(), "base-q5_1"));
}

// The check is about existence alone: an empty file and even a directory with the model's name
// count as installed, so a true says nothing about the content.
TEST(IsModelInstalled, AnythingAtThePathCounts) {
    TempDir data;
    EXPECT_FALSE(is_model_installed(data.path(), "base-q5_1"));
    EXPECT_TRUE(fs::is_directory(data.path() / "models"));  // made by the check
    std::ofstream(data.path() / "models" / "ggml-base-q5_1.bin");  // empty file
    EXPECT_TRUE(is_model_installed(data.path(), "base-q5_1"));
    fs::create_directory(data.path() / "models" / "ggml-small-q5_1.bin");
    EXPECT_TRUE(is_model_installed(data.path(), "small-q5_1"));
    std::ofstream(data.path() / "models" / "ggml-base-q5_1.part") << "x";
    fs::remove(data.path() / "models" / "ggml-base-q5_1.bin");
    EXPECT_FALSE(is_model_installed(data.path(), "base-q5_1"));  // a download file is no model
}

// Zero stands both for a real "0" and for text that cannot be read, so a caller cannot tell them
// apart. One leading plus is accepted. The largest value is 2^64 - 1; 2^64 itself would also give
// 0 by wrapping, so it is the row of nines that shows an overflow is refused and not wrapped.
TEST(ParseContentLength, Table) {
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"123", 123},
        {"+123", 123},
        {"0", 0},
        {"", 0},
        {"+", 0},
        {"junk", 0},
        {"12a", 0},
        {"-5", 0},
        {"++1", 0},
        {"1 2", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_content_length(in), out) << "'" << in << "'";
}

// The standard digests of the empty message and of "abc". The comparison also fixes the form: 64
// lower-case digits, as in the catalogue.
TEST(Sha256Hex, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Comparing the whole text fixes the key order and the absence of blanks. The total is 2^64 - 1,
// which a double would round up to 2^64, so it must be written as an integer. The reason shows
// that quotes and line breaks are escaped.
TEST(EventPayloads, CompactJsonInDeclarationOrder) {
    EXPECT_EQ(download_progress_json("base-q5_1", 42, 123, 18446744073709551615u),
              R"({"modelId":"base-q5_1","percent":42,"downloadedBytes":123,"totalBytes":18446744073709551615})");
    EXPECT_EQ(reason_json("falha ao baixar modelo: \"x\"\n"), R"({"reason":"falha ao baixar modelo: \"x\"\n"})");
}

}  // namespace
}  // namespace murenta
