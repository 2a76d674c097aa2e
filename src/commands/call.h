// What a command body is handed besides its arguments: the application and
// its own name (for the texts that name the command).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/result.h"

namespace murenta {

struct Call {
    App& app;
    std::string_view command;

    // The shared piece T, or the text that names its field and this command.
    // Start-up registers every piece before a page can send anything.
    template <typename T>
    Result<std::shared_ptr<Guarded<T>>> state(std::string_view field) const {
        if (auto piece = app.state().get<T>()) return piece;
        return fail("state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
                    "`");
    }
};

// A successful reply without a value.
inline std::string json_null() { return "null"; }

}  // namespace murenta
