// libcrypto opened on first use. This suite links no OpenSSL of its own, so
// the library is in the process only once crypto_library has opened it.
#include "core/crypto_library.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace murenta {
namespace {

bool crypto_is_loaded() { return ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

TEST(CryptoLibrary, OpensOnFirstUseAndItsTableWorks) {
    EXPECT_FALSE(crypto_is_loaded());
    const auto loaded = crypto_library();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(crypto_is_loaded());
    const auto again = crypto_library();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), loaded.value());

    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    const CryptoLibrary& c = *loaded.value();
    std::unique_ptr<EVP_MD_CTX, decltype(c.md_ctx_free)> context(c.md_ctx_new(), c.md_ctx_free);
    ASSERT_TRUE(context);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(c.digest_init(context.get(), c.sha256(), nullptr), 1);
    ASSERT_EQ(c.digest_update(context.get(), "abc", 3), 1);
    ASSERT_EQ(c.digest_final(context.get(), digest, &size), 1);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 15];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Where the library cannot be opened, or is not libcrypto, every call gives
// the same sentence with the loader's reason.
TEST(CryptoLibrary, WithoutLibcryptoEveryCallFailsWithTheLoadersSentence) {
    const struct {
        std::string file, reason;
    } cases[] = {
        {"libcrypto-ausente.so.3", "libcrypto-ausente.so.3: cannot open shared object file: No such file or directory"},
        {"libc.so.6", ": undefined symbol: EVP_MD_CTX_new"},  // a library, but not libcrypto
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string sentence = "não foi possível carregar a biblioteca libcrypto (" + c.file + "): ";
        const auto first = crypto_library(c.file);
        ASSERT_FALSE(first);
        EXPECT_TRUE(first.error().starts_with(sentence)) << first.error();
        EXPECT_TRUE(first.error().ends_with(c.reason)) << first.error();
        const auto second = crypto_library(c.file);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), first.error());
    }
}

}  // namespace
}  // namespace murenta
