// The cloud key commands: read, add, remove, choose the active and the backup
// key, switch cloud transcription on and off. Each tests and changes in one
// hold of the Settings lock, then saves in a second one.
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdio>

#include "commands/cloud_key_id.h"
#include "commands/command_bodies.h"
#include "commands/settings_save.h"
#include "settings/settings_json.h"
#include "stt/text_cleanup.h"

namespace murenta {

std::uint64_t unix_millis(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    // A negative count cast to unsigned would wrap to a huge number.
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string cloud_key_id(std::uint64_t millis) {
    // Room for "k", 16 digits and the terminating zero. A 64-bit value never needs more digits, so
    // nothing is cut off: 255 gives "k00000000000000ff".
    char text[18];
    std::snprintf(text, sizeof text, "k%016llx", static_cast<unsigned long long>(millis));
    return text;
}

std::string unique_cloud_key_id(std::uint64_t millis, const std::vector<CloudKey>& keys) {
    // With the ids for 1000 and 1001 stored, a call for 1000 returns the one for 1002. The caller
    // must hold the Settings lock until the new key is stored, or the id could be taken in
    // between.
    for (;; ++millis) {
        std::string id = cloud_key_id(millis);
        if (std::none_of(keys.begin(), keys.end(), [&id](const CloudKey& key) { return key.id == id; })) return id;
    }
}

namespace commands {
namespace {

// The full Unicode lower-case mapping ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string lower_case(const std::string& text) {
    std::string out;
    // The root locale keeps the result independent of the system's language; under Turkish rules
    // "I" would become a dotless "ı".
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool has_key(const CloudSttSettings& cloud, const std::string& id) {
    return std::any_of(cloud.keys.begin(), cloud.keys.end(), [&id](const CloudKey& key) { return key.id == id; });
}

// Runs change on the cloud settings under one hold; saves when it succeeds.
template <typename Change>
Reply change_and_save(const Call& call, Change change) {
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    {
        // A failing change returns without saving and nothing is rolled back, so change must
        // finish its tests before it modifies anything. The block ends the hold before the save
        // takes the lock again.
        auto access = (*settings)->lock();
        if (Result<void> changed = change(access->cloud_stt); !changed) return fail(changed.error());
    }
    return save_settings_reply(call, **settings);
}

}  // namespace

Reply get_cloud_stt(const Call& call) {
    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    // The lock lasts only for this statement, so the JSON is built from the copy without holding
    // up other users of the settings.
    const CloudSttSettings copy = (*settings)->lock()->cloud_stt;
    return compact_json(copy);
}

Reply set_cloud_stt_enabled(const Call& call, bool enabled) {
    return change_and_save(call, [enabled](CloudSttSettings& cloud) -> Result<void> {
        cloud.enabled = enabled;
        return {};
    });
}

Reply add_cloud_key(const Call& call, std::string label, std::string provider, std::string api_key,
                    std::string base_url, std::string model) {
    const std::string_view trimmed_key = trim_white_space(api_key);
    // Refused before the settings are touched. A key of white space only counts as empty.
    if (trimmed_key.empty()) return fail("a chave de API não pode ser vazia");

    CloudKey key;
    const std::string_view trimmed_label = trim_white_space(label);
    // The fallback uses the provider as typed, before it is lower-cased: a blank label with
    // provider "ABC" gives label "ABC" and provider "abc".
    key.label = trimmed_label.empty() ? provider : std::string(trimmed_label);
    key.provider = lower_case(provider);
    key.api_key = std::string(trimmed_key);
    key.base_url = std::string(trim_white_space(base_url));
    key.model = std::string(trim_white_space(model));
    const std::uint64_t now = unix_millis(std::chrono::system_clock::now());

    auto settings = call.state<Settings>("settings");
    if (!settings) return fail(settings.error());
    {
        auto access = (*settings)->lock();
        auto& cloud = access->cloud_stt;
        // The id is chosen and the key stored under one hold, so two concurrent adds cannot pick
        // the same id.
        key.id = unique_cloud_key_id(now, cloud.keys);
        // Must be read before push_back. Only a key added to an empty list becomes active by
        // itself; later ones leave the choice alone.
        const bool first = cloud.keys.empty();
        cloud.keys.push_back(key);
        if (first) cloud.active_key_id = key.id;
    }
    if (auto saved = save_settings_reply(call, **settings); !saved) return saved;
    // The reply carries the new key with its generated id, which the caller needs for later
    // commands on it.
    return compact_json(key);
}

Reply remove_cloud_key(const Call& call, std::string id) {
    return change_and_save(call, [&id](CloudSttSettings& cloud) -> Result<void> {
        // An unknown id removes nothing and is not an error; the settings are saved all the same.
        std::erase_if(cloud.keys, [&id](const CloudKey& key) { return key.id == id; });
        // Runs after the erase, so front() is a key that remains. With none left, no key is
        // active.
        if (cloud.active_key_id == id) {
            cloud.active_key_id = cloud.keys.empty() ? std::nullopt : std::optional(cloud.keys.front().id);
        }
        if (cloud.backup_key_id == id) cloud.backup_key_id.reset();
        return {};
    });
}

Reply set_active_cloud_key(const Call& call, std::string id) {
    return change_and_save(call, [&id](CloudSttSettings& cloud) -> Result<void> {
        if (!has_key(cloud, id)) return fail("chave não encontrada");
        cloud.active_key_id = id;
        return {};
    });
}

Reply set_backup_cloud_key(const Call& call, OptionalText id) {
    return change_and_save(call, [&id](CloudSttSettings& cloud) -> Result<void> {
        // No id means no backup: the choice is cleared without further tests.
        if (!id) {
            cloud.backup_key_id.reset();
            return {};
        }
        if (!has_key(cloud, *id)) return fail("chave não encontrada");
        // When no key is active this comparison is false, so any stored key is accepted.
        if (cloud.active_key_id == *id) return fail("a chave em uso não pode ser a mesma do backup");
        cloud.backup_key_id = *id;
        return {};
    });
}

}  // namespace commands
}  // namespace murenta
