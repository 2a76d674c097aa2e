/*
 * Seals API keys with AES-256-GCM and opens them again, using per-user secrets found in the Secret
 * Service and in a fallback file. The protector fills one mutex-guarded list of secrets from those
 * stores and passes the cipher work to two free functions that keep no state of their own. Sealing
 * takes the first secret in the list, while opening tries them in order until one passes the tag
 * check. Only sealing may create a secret. Buffers that held a secret as text or raw bytes are
 * wiped on the way.
 */
#include "platform/linux/aes_gcm_key_protector.h"
#include "core/base64.h"
#include "platform/linux/xdg_dirs.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto_library.h"
#include "core/log.h"
#include "platform/linux/protection_secret_stores.h"

namespace murenta {
namespace {

// GCM's default nonce length, which is why the init calls below set no length. Another value would
// need an extra control call and would make stored keys unreadable.
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Binds each sealed key to its use, so a sealed text from another purpose of
// the same secret can never pass as an API key.
constexpr std::string_view associated_data = "murenta settings apiKey v1";

// A missing mark, bad Base64, a wrong secret and a failed tag all give this same sentence, so
// callers cannot tell them apart.
constexpr const char* open_failure = "não foi possível abrir a chave de API protegida";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(CryptoLibrary::cipher_ctx_free)>;

// explicit_bzero, not OPENSSL_cleanse: wiping must neither load libcrypto
// nor fail when it cannot be loaded.
void wipe_bytes(void* bytes, std::size_t size) { ::explicit_bzero(bytes, size); }

// Takes only text that decodes to exactly 32 bytes, an AES-256 key; the copy below relies on that
// check. Callers treat nullopt as a store that holds no secret.
std::optional<ProtectionSecret> secret_from_text(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != 32) {
        if (bytes) wipe_bytes(bytes->data(), bytes->size());
        return std::nullopt;
    }
    ProtectionSecret secret;
    std::copy(bytes->begin(), bytes->end(), secret.bytes.begin());
    wipe_bytes(bytes->data(), bytes->size());
    return secret;
}

// The secret as stored: Base64 text. The caller wipes it after use.
std::string secret_text(const ProtectionSecret& secret) { return base64_encode(secret.bytes); }

// Overwrites the characters first, because clear() only resets the length and leaves them in the
// buffer.
void wipe(std::string& text) {
    if (!text.empty()) wipe_bytes(text.data(), text.size());
    text.clear();
}

// Finds the per-user secrets once and keeps them. The first is the one new
// keys are sealed with; every one is tried when opening, so keys sealed while
// the Secret Service was away still open once it is back.
class AesGcmKeyProtector final : public KeyProtector {
public:
    explicit AesGcmKeyProtector(ProtectionSecretStores stores) : stores_(std::move(stores)) {}

    Result<std::string> protect(std::string_view clear_key) override {
        // Loaded before the lock and before any store is touched: without libcrypto the call ends
        // here and creates no secret.
        const auto crypto = crypto_library();
        if (!crypto) return fail("não foi possível proteger a chave de API: " + crypto.error());
        std::lock_guard lock(mutex_);
        // With create set, success means secrets_ holds at least one entry, so front() below is
        // valid.
        if (auto found = find_secrets(true); !found) return fail("não foi possível proteger a chave de API: " + found.error());
        return seal_api_key(secrets_.front(), clear_key);
    }

    Result<std::string> unprotect(std::string_view marked_text) override {
        const auto crypto = crypto_library();
        if (!crypto) return fail(std::string(open_failure) + ": " + crypto.error());
        std::lock_guard lock(mutex_);
        // Opening never creates a secret: a new one could not open anything.
        if (auto found = find_secrets(false); !found || secrets_.empty()) return fail(open_failure);
        // A key sealed under the file's secret fails against the service's secret first, then
        // opens with the second entry. The error of each single attempt is dropped.
        for (const auto& secret : secrets_)
            if (auto clear = open_api_key(secret, marked_text)) return clear;
        return fail(open_failure);
    }

private:
    // Fills secrets_ (unless already filled). With create, makes and stores a
    // new secret when none exists. Called with mutex_ held.
    Result<void> find_secrets(bool create) {
        // A filled list is kept for the protector's life. An empty one is not remembered, so the
        // next call searches the stores again.
        if (!secrets_.empty()) return {};
        // Separates a service that is there but holds no secret from one that did not answer; a
        // new secret is offered only to the former.
        bool service_answered = false;
        if (stores_.use_secret_service) {
            auto answer = protection_store::secret_service_lookup(stores_.secret_service_purpose);
            service_answered = answer.answered;
            if (answer.value) {
                if (auto secret = secret_from_text(*answer.value)) secrets_.push_back(*secret);
                wipe(*answer.value);
            }
        }
        // Must be read before the file is tried; afterwards a filled list no longer shows which
        // store filled it.
        const bool from_service = !secrets_.empty();
        // Read even when the service gave a secret, since older keys may be sealed under the
        // file's. Coming second keeps the service's secret at the front.
        if (!stores_.fallback_file.empty()) {
            auto file = protection_store::read_secret_file(stores_.fallback_file);
            if (file && file.value()) {
                if (auto secret = secret_from_text(*file.value())) secrets_.push_back(*secret);
                wipe(*file.value());
            }
        }
        if (!secrets_.empty()) {
            announce(from_service, service_answered);
            return {};
        }
        // Success with an empty list, which unprotect checks for itself.
        if (!create) return {};

        const auto crypto = crypto_library();
        if (!crypto) return fail(crypto.error());
        ProtectionSecret fresh;
        if ((*crypto)->rand_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
            return fail("o gerador de números aleatórios falhou");
        std::string text = secret_text(fresh);
        if (service_answered) {
            if (protection_store::secret_service_store(stores_.secret_service_purpose, text)) {
                // Read back what the service holds now, in case another
                // process stored its own secret at the same moment.
                auto answer = protection_store::secret_service_lookup(stores_.secret_service_purpose);
                wipe(text);
                if (answer.value) {
                    if (auto stored = secret_from_text(*answer.value)) secrets_.push_back(*stored);
                    wipe(*answer.value);
                }
                if (!secrets_.empty()) {
                    announce(true, true);
                    return {};
                }
                // The service took the secret but the read-back gave nothing usable. The text was
                // wiped above, so it is built again for the file.
                text = secret_text(fresh);
            }
        }
        if (stores_.fallback_file.empty()) {
            wipe(text);
            return fail("unknown path");
        }
        auto written = protection_store::create_secret_file(stores_.fallback_file, text);
        wipe(text);
        if (!written) return fail(written.error());
        // The list gets the secret that the file step returned, not fresh, and it passes the same
        // 32-byte check as one read from disk.
        auto secret = secret_from_text(written.value());
        wipe(written.value());
        if (!secret) return fail("o arquivo do segredo de proteção não é válido: " + stores_.fallback_file.string());
        secrets_.push_back(*secret);
        announce(false, service_answered);
        return {};
    }

    // Runs when the list has just been filled, so once per protector. It names the store of the
    // first secret, the one that seals new keys.
    void announce(bool from_service, bool service_answered) const {
        if (from_service) {
            log_line("proteção das chaves de API: segredo guardado no Secret Service");
        } else if (service_answered) {
            log_line("proteção das chaves de API: segredo guardado no arquivo " + stores_.fallback_file.string());
        } else {
            log_line("proteção das chaves de API: Secret Service indisponível, segredo guardado no arquivo " +
                     stores_.fallback_file.string());
        }
    }

    const ProtectionSecretStores stores_;
    std::mutex mutex_;
    // Guarded by mutex_. At most two entries, the service's before the file's.
    std::vector<ProtectionSecret> secrets_;
};

}  // namespace

// Also runs for temporaries and for the old elements a vector drops when it grows, so copies do
// not linger.
ProtectionSecret::~ProtectionSecret() { wipe_bytes(bytes.data(), bytes.size()); }

Result<std::string> seal_api_key(const ProtectionSecret& secret, std::string_view clear_key) {
    const auto crypto = crypto_library();
    if (!crypto) return fail("não foi possível proteger a chave de API: " + crypto.error());
    const CryptoLibrary& c = **crypto;
    // One buffer holds nonce, cipher text and tag. GCM keeps the text's length, so a 40-byte key
    // takes 12 + 40 + 16 = 68 bytes before Base64.
    std::vector<unsigned char> sealed(nonce_size + clear_key.size() + tag_size);
    unsigned char* nonce = sealed.data();
    unsigned char* cipher_text = nonce + nonce_size;
    unsigned char* tag = cipher_text + clear_key.size();
    // Drawn anew on each call, because GCM breaks down when a nonce repeats under one secret.
    // Sealing the same key twice therefore gives different texts.
    if (c.rand_bytes(nonce, static_cast<int>(nonce_size)) != 1) return fail("o gerador de números aleatórios falhou");

    CipherContext ctx(c.cipher_ctx_new(), c.cipher_ctx_free);
    int length = 0;
    // The order is fixed: key and nonce, associated data (null output), clear text, final, and
    // only then the tag. Each update overwrites length, so after the second one it counts cipher
    // text alone.
    const bool ok =
        ctx && c.encrypt_init(ctx.get(), c.aes_256_gcm(), nullptr, secret.bytes.data(), nonce) == 1 &&
        c.encrypt_update(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated_data.data()),
                         static_cast<int>(associated_data.size())) == 1 &&
        c.encrypt_update(ctx.get(), cipher_text, &length, reinterpret_cast<const unsigned char*>(clear_key.data()),
                         static_cast<int>(clear_key.size())) == 1 &&
        c.encrypt_final(ctx.get(), cipher_text + length, &length) == 1 &&
        c.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) == 1;
    if (!ok) return fail("não foi possível proteger a chave de API");
    return std::string(protected_key_mark) + base64_encode(sealed);
}

Result<std::string> open_api_key(const ProtectionSecret& secret, std::string_view marked_text) {
    if (!marked_text.starts_with(protected_key_mark)) return fail(open_failure);
    const auto crypto = crypto_library();
    if (!crypto) return fail(std::string(open_failure) + ": " + crypto.error());
    const CryptoLibrary& c = **crypto;
    const auto sealed = base64_decode(marked_text.substr(protected_key_mark.size()));
    // The least possible is 28 bytes, an empty key. Without this check the subtraction below would
    // wrap around.
    if (!sealed || sealed->size() < nonce_size + tag_size) return fail(open_failure);
    const std::size_t text_size = sealed->size() - nonce_size - tag_size;
    const unsigned char* nonce = sealed->data();
    const unsigned char* cipher_text = nonce + nonce_size;
    unsigned char tag[tag_size];
    std::copy(cipher_text + text_size, cipher_text + text_size + tag_size, tag);

    std::string clear(text_size, '\0');
    CipherContext ctx(c.cipher_ctx_new(), c.cipher_ctx_free);
    int length = 0;
    // The update already writes clear text, but nothing vouches for it until decrypt_final has
    // compared the tag, which must be set before that call.
    const bool ok =
        ctx && c.decrypt_init(ctx.get(), c.aes_256_gcm(), nullptr, secret.bytes.data(), nonce) == 1 &&
        c.decrypt_update(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated_data.data()),
                         static_cast<int>(associated_data.size())) == 1 &&
        c.decrypt_update(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &length, cipher_text,
                         static_cast<int>(text_size)) == 1 &&
        c.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) == 1 &&
        c.decrypt_final(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + length, &length) == 1;
    // What was decrypted failed the check, so it is wiped rather than returned.
    if (!ok) {
        wipe(clear);
        return fail(open_failure);
    }
    return clear;
}

std::filesystem::path default_protection_secret_file() {
    const std::filesystem::path base = xdg_base_directory("XDG_CONFIG_HOME", ".config");
    // An empty path makes find_secrets skip the file store.
    if (base.empty()) return {};
    return base / "com.murenta.app" / "protection-secret";
}

std::unique_ptr<KeyProtector> make_user_key_protector(ProtectionSecretStores stores) {
    return std::make_unique<AesGcmKeyProtector>(std::move(stores));
}

std::unique_ptr<KeyProtector> make_user_key_protector() {
    ProtectionSecretStores stores;
    stores.fallback_file = default_protection_secret_file();
    return make_user_key_protector(std::move(stores));
}

}  // namespace murenta
