#include "core/crypto_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <type_traits>

namespace murenta {
namespace {

// One per file asked for: the program only ever asks for one, the tests also
// for files that do not hold libcrypto.
struct Loaded {
    std::once_flag once;
    CryptoLibrary functions{};
    std::string error;  // empty once loaded
};

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "erro desconhecido";
}

void load(const std::string& file, Loaded& loaded) {
    const auto failed = [&](std::string reason) {
        loaded.error = "não foi possível carregar a biblioteca libcrypto (" + file + "): " + reason;
    };
    // Never closed: OpenSSL keeps global state and cleans it up at exit.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return failed(loader_error());

    CryptoLibrary functions{};
    bool complete = true;
    const auto resolve = [&](auto& entry, const char* name) {
        if (!complete) return;
        ::dlerror();
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) {
            complete = false;
            failed(loader_error());
            return;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    resolve(functions.md_ctx_new, "EVP_MD_CTX_new");
    resolve(functions.md_ctx_free, "EVP_MD_CTX_free");
    resolve(functions.sha256, "EVP_sha256");
    resolve(functions.digest_init, "EVP_DigestInit_ex");
    resolve(functions.digest_update, "EVP_DigestUpdate");
    resolve(functions.digest_final, "EVP_DigestFinal_ex");
    resolve(functions.cipher_ctx_new, "EVP_CIPHER_CTX_new");
    resolve(functions.cipher_ctx_free, "EVP_CIPHER_CTX_free");
    resolve(functions.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
    resolve(functions.aes_256_gcm, "EVP_aes_256_gcm");
    resolve(functions.encrypt_init, "EVP_EncryptInit_ex");
    resolve(functions.encrypt_update, "EVP_EncryptUpdate");
    resolve(functions.encrypt_final, "EVP_EncryptFinal_ex");
    resolve(functions.decrypt_init, "EVP_DecryptInit_ex");
    resolve(functions.decrypt_update, "EVP_DecryptUpdate");
    resolve(functions.decrypt_final, "EVP_DecryptFinal_ex");
    resolve(functions.rand_bytes, "RAND_bytes");
    if (complete) loaded.functions = functions;
}

}  // namespace

Result<const CryptoLibrary*> crypto_library(const std::string& file) {
    static std::mutex lock;
    static std::map<std::string, Loaded> by_file;
    Loaded* loaded = nullptr;
    {
        std::lock_guard guard(lock);
        loaded = &by_file[file];  // a map's elements stay where they are
    }
    std::call_once(loaded->once, [&] { load(file, *loaded); });
    if (!loaded->error.empty()) return fail(loaded->error);
    return &loaded->functions;
}

}  // namespace murenta
