// The shared tail of every setter: write the whole settings.json while the
// Settings lock is held.
#pragma once

#include <string>

#include "app/shared_state.h"
#include "commands/call.h"
#include "settings/settings.h"

namespace murenta {

// Takes the Settings lock, saves the whole record under it, releases it.
// Null, or the save's sentence (the change stays in memory either way).
Result<std::string> save_settings_reply(const Call& call, Guarded<Settings>& settings);

}  // namespace murenta
