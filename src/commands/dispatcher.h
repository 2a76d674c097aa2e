// The named commands that the pages invoke: one fixed table of 43 entries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"

namespace murenta {

// Main thread. Runs the command `name` (compared whole, byte for byte) with
// its JSON argument object and returns its compact JSON reply or its
// sentence; nothing when no command has that name (the shell then answers
// "Command {name} not found"). Arguments are read in the table's order; the
// first missing or ill-typed one is answered
// "invalid args `{key}` for command `{name}`: {detail}" and the body does
// not run. Keys that a command does not read are ignored.
std::optional<Result<std::string>> dispatch_command(App& app, std::string_view name, const std::string& args_json);

// Main thread; returns at once. dispatch_command with its reply handed to
// `reply`: the commands on the history database, those that wait for the
// recognition engine, the export and the device list run off the main
// thread, each kind in a lane of its own, one at a time in the order asked,
// and answer from there (an export's format is checked first, here); every
// other command answers before this returns. Replies and texts are those of
// dispatch_command. False, without replying, when no command has the name.
bool dispatch_command_deferred(App& app, std::string_view name, const std::string& args_json, CommandReply reply);

// The names of the table, in its order.
std::span<const std::string_view> command_names();

// {"name":"Murenta","version":"0.1.0","os":"linux","arch":"x86_64"}
std::string app_info_json();

}  // namespace murenta
