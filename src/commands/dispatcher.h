// The named commands that the pages invoke.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"

namespace murenta {

// Main thread. Runs the command `name` with its JSON argument object and
// returns its compact JSON reply or its sentence; nothing when no command has
// that name (compared whole and case-sensitively).
std::optional<Result<std::string>> dispatch_command(App& app, std::string_view name, const std::string& args_json);

// {"name":"Murenta","version":"0.1.0","os":"linux","arch":"x86_64"}
std::string app_info_json();

}  // namespace murenta
