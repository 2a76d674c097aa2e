// The Linux KeyProtector: AES-256-GCM under a random per-user 256-bit secret
// kept in the Secret Service (libsecret), or, where no Secret Service answers,
// in a 0600 file under $XDG_CONFIG_HOME/com.murenta.app/. The marked text is
// protected_key_mark + Base64(nonce(12) || ciphertext || tag(16)).
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/key_protector.h"

namespace murenta {

// A 256-bit secret; wiped from memory when destroyed.
struct ProtectionSecret {
    std::array<unsigned char, 32> bytes{};
    ProtectionSecret() = default;
    ProtectionSecret(const ProtectionSecret&) = default;
    ProtectionSecret& operator=(const ProtectionSecret&) = default;
    ~ProtectionSecret();
};

// Pure cipher steps, any thread; the first use in the process blocks while
// libcrypto loads (core/crypto_library.h). seal fails only when libcrypto
// cannot be loaded or the system's random source or the cipher fails; open
// fails for a wrong secret, a damaged text or no libcrypto.
Result<std::string> seal_api_key(const ProtectionSecret& secret, std::string_view clear_key);
Result<std::string> open_api_key(const ProtectionSecret& secret, std::string_view marked_text);

// Where the per-user secret may live.
struct ProtectionSecretStores {
    bool use_secret_service = true;
    // Value of the "purpose" attribute that names our Secret Service item.
    std::string secret_service_purpose = "settings-api-keys";
    // The file used where no Secret Service answers; empty when none is known.
    std::filesystem::path fallback_file;
};

// $XDG_CONFIG_HOME (absolute), else $HOME/.config, else the passwd home's
// .config, + "com.murenta.app/protection-secret"; empty when no home is known.
// Not in the data directory, so a copied data directory does not carry it.
std::filesystem::path default_protection_secret_file();

// The protector the program uses. Creates nothing until the first protect;
// on first use it logs which store holds the secret. Thread-safe.
std::unique_ptr<KeyProtector> make_user_key_protector(ProtectionSecretStores stores);
std::unique_ptr<KeyProtector> make_user_key_protector();

}  // namespace murenta
