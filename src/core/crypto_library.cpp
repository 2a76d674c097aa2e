/*
 * Looks up the libcrypto functions by name at run time and hands them out as one table of typed
 * pointers. crypto_library passes fill to library_once, which ties the opened library to the
 * table.
 */
#include "core/crypto_library.h"

#include "core/loaded_library.h"

namespace murenta {
namespace {

// Each pointer takes its type from the field, but the name is plain text the compiler cannot
// compare with it. A new function needs a field in CryptoLibrary and a line here, with matching
// names, or calls would go through the wrong signature.
Result<void> fill(LibrarySymbols& symbols, CryptoLibrary& functions) {
    symbols.resolve(functions.md_ctx_new, "EVP_MD_CTX_new");
    symbols.resolve(functions.md_ctx_free, "EVP_MD_CTX_free");
    symbols.resolve(functions.sha256, "EVP_sha256");
    symbols.resolve(functions.digest_init, "EVP_DigestInit_ex");
    symbols.resolve(functions.digest_update, "EVP_DigestUpdate");
    symbols.resolve(functions.digest_final, "EVP_DigestFinal_ex");
    symbols.resolve(functions.cipher_ctx_new, "EVP_CIPHER_CTX_new");
    symbols.resolve(functions.cipher_ctx_free, "EVP_CIPHER_CTX_free");
    symbols.resolve(functions.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
    symbols.resolve(functions.aes_256_gcm, "EVP_aes_256_gcm");
    symbols.resolve(functions.encrypt_init, "EVP_EncryptInit_ex");
    symbols.resolve(functions.encrypt_update, "EVP_EncryptUpdate");
    symbols.resolve(functions.encrypt_final, "EVP_EncryptFinal_ex");
    symbols.resolve(functions.decrypt_init, "EVP_DecryptInit_ex");
    symbols.resolve(functions.decrypt_update, "EVP_DecryptUpdate");
    symbols.resolve(functions.decrypt_final, "EVP_DecryptFinal_ex");
    symbols.resolve(functions.rand_bytes, "RAND_bytes");
    return {};
}

}  // namespace

Result<const CryptoLibrary*> crypto_library(const std::string& file) {
    return library_once(file, "libcrypto", fill);
}

}  // namespace murenta
