// libcrypto (OpenSSL 3), opened on first use instead of linked into the
// program: loading and relocating it cost every start about 3 ms before main,
// and only model checks and the protected API keys need it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "core/result.h"

namespace murenta {

// The functions of libcrypto the program calls, typed as the OpenSSL headers
// declare them.
struct CryptoLibrary {
    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
    decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
    decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
    decltype(&::EVP_aes_256_gcm) aes_256_gcm;
    decltype(&::EVP_EncryptInit_ex) encrypt_init;
    decltype(&::EVP_EncryptUpdate) encrypt_update;
    decltype(&::EVP_EncryptFinal_ex) encrypt_final;
    decltype(&::EVP_DecryptInit_ex) decrypt_init;
    decltype(&::EVP_DecryptUpdate) decrypt_update;
    decltype(&::EVP_DecryptFinal_ex) decrypt_final;
    decltype(&::RAND_bytes) rand_bytes;
};

// libcrypto opened from `file` (a name the dynamic loader looks up, or a
// path) and its functions resolved. The first call for a file does that
// work, once, on whichever thread comes first, and blocks while it runs (the
// other callers wait for it); every later call returns the same table, or the
// same failure: the sentence naming the file and the loader's reason. The
// library stays loaded to the end of the process. Any thread.
Result<const CryptoLibrary*> crypto_library(const std::string& file = "libcrypto.so.3");

}  // namespace murenta
