// The per-user protection secret in the freedesktop Secret Service (GNOME
// Keyring, KWallet...) through libsecret.
#include <libsecret/secret.h>

#include "platform/linux/protection_secret_stores.h"

namespace murenta::protection_store {
namespace {

const SecretSchema& protection_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.murenta.app.KeyProtection";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
    g_clear_error(&error);
    return text;
}

// Whether the service has a default collection. Storing into a missing one
// would make the service ask the user to create a keyring through a prompt,
// which waits forever where nobody can answer it; the file serves instead.
bool has_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(service);
    if (collection == nullptr) return false;
    g_object_unref(collection);
    return true;
}

}  // namespace

SecretServiceAnswer secret_service_lookup(const std::string& purpose) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&protection_schema(), nullptr, &error, "purpose", purpose.c_str(),
                                               nullptr);
    if (error != nullptr) {
        g_clear_error(&error);
        if (value != nullptr) secret_password_free(value);
        return {};
    }
    SecretServiceAnswer answer;
    answer.answered = true;
    if (value != nullptr) {
        answer.value = std::string(value);
        secret_password_free(value);
    }
    return answer;
}

Result<void> secret_service_store(const std::string& purpose, const std::string& value) {
    if (!has_default_collection()) return fail("o Secret Service não tem um chaveiro padrão");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&protection_schema(), SECRET_COLLECTION_DEFAULT,
                                   "Murenta: segredo de proteção das chaves de API", value.c_str(), nullptr, &error,
                                   "purpose", purpose.c_str(), nullptr);
    if (!stored || error != nullptr) return fail(error_text(error));
    return {};
}

}  // namespace murenta::protection_store
