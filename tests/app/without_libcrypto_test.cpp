// The program where libcrypto.so.3 cannot be loaded: CTest runs this suite
// with a file of that name that is no library first on LD_LIBRARY_PATH. None
// of the libraries here may link libcrypto (the suite would not even start);
// each use of it fails through the error path it has anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/crypto_library.h"
#include "platform/fake/fake_http_client.h"
#include "platform/linux/aes_gcm_key_protector.h"
#include "settings/settings_file.h"
#include "stt/models.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"

namespace murenta {
namespace {

namespace fs = std::filesystem;

// Follows a failed libcrypto load from the loader up to the model check, the key protector and the
// settings file. Each caller puts a sentence of its own in front and keeps the loader's text
// behind it, so the tests compare the joined beginning of the message, this prefix included.
// Beside the error they check what must stay as it was: no model installed, no secret file
// written, settings.json unchanged after a refused save.
const std::string no_libcrypto = "não foi possível carregar a biblioteca libcrypto (libcrypto.so.3): ";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WithoutLibcrypto, TheLoaderRefusesTheFile) {
    const auto loaded = crypto_library();
    ASSERT_FALSE(loaded);
    // The directory macro has to be a string literal, since it is joined to the file name at
    // compile time. The path in the message shows which file the loader tried.
    EXPECT_TRUE(loaded.error().starts_with(no_libcrypto + MURENTA_NO_LIBCRYPTO_DIR "/libcrypto.so.3: "))
        << loaded.error();
}

TEST(WithoutLibcrypto, ADownloadedModelFailsItsCheckAndIsNotInstalled) {
    // Hashing reports failure as an empty string, which cannot be mistaken for a digest of 64 hex
    // digits.
    EXPECT_EQ(sha256_hex("abc"), "");

    testing::TempDir data;
    testing::RecordingEventSink events;
    auto http = std::make_shared<FakeHttpClient>();
    http->script({{"", {200, "abc", ""}, "3"}});
    DownloadSettings settings;
    settings.expected_file = [](const ModelSpec&) {
        // Size and digest both fit the scripted body "abc", so a wrong download cannot be the
        // reason for the failure; only the hashing can.
        return FileCheck{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
    };
    const auto done = ModelDownloads::create(data.path(), http, events, settings)->download_model_file("base-q5_1");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("não foi possível calcular o SHA-256: " + no_libcrypto)) << done.error();
    EXPECT_FALSE(is_model_installed(data.path(), "base-q5_1"));
}

// A key can neither be sealed nor opened; one read from settings.json stays
// sealed and is written back unchanged, and no secret is made.
TEST(WithoutLibcrypto, KeysCannotBeSavedOrReadAndStaySealed) {
    testing::TempDir temp;
    ProtectionSecretStores stores;
    stores.use_secret_service = false;
    stores.fallback_file = temp.path() / "config" / "protection-secret";
    const auto protector = make_user_key_protector(stores);

    const std::string sealed = std::string(protected_key_mark) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const struct {
        Result<std::string> got;
        std::string sentence;
    } cases[] = {
        {seal_api_key(ProtectionSecret{}, "sk-seal"), "não foi possível proteger a chave de API: "},
        {open_api_key(ProtectionSecret{}, sealed), "não foi possível abrir a chave de API protegida: "},
        {protector->protect("sk-protect"), "não foi possível proteger a chave de API: "},
        {protector->unprotect(sealed), "não foi possível abrir a chave de API protegida: "},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got);
        EXPECT_TRUE(c.got.error().starts_with(c.sentence + no_libcrypto)) << c.got.error();
        // Both plain keys begin with "sk-", so this finds key text that leaked into an error
        // message.
        EXPECT_EQ(c.got.error().find("sk-"), std::string::npos) << c.got.error();
    }
    EXPECT_FALSE(fs::exists(stores.fallback_file));

    const fs::path data_dir = temp.path() / "data";
    fs::create_directories(data_dir);
    const std::string file = R"({"cloudStt": {"keys": [{"id": "k1", "apiKey": ")" + sealed + R"("}]}})";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // load_settings reads it.
    std::ofstream(data_dir / "settings.json") << file;
    Settings settings = load_settings(data_dir, *protector);
    ASSERT_EQ(settings.cloud_stt.keys.size(), 1u);
    // Loading succeeds although the key cannot be opened: the plain field stays empty and the
    // sealed text is kept beside it for the next save.
    EXPECT_EQ(settings.cloud_stt.keys[0].api_key, "");
    EXPECT_EQ(settings.cloud_stt.keys[0].sealed_api_key, sealed);
    ASSERT_TRUE(save_settings(data_dir, settings, *protector));
    const std::string saved = read_file(data_dir / "settings.json");
    EXPECT_NE(saved.find(sealed), std::string::npos);

    // A new plain key has to be sealed, so this save must fail, and it must do so before
    // settings.json is touched.
    settings.cloud_stt.keys[0].api_key = "sk-new";
    const auto refused = save_settings(data_dir, settings, *protector);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("não foi possível proteger a chave de API: " + no_libcrypto))
        << refused.error();
    EXPECT_EQ(read_file(data_dir / "settings.json"), saved);
}

}  // namespace
}  // namespace murenta
