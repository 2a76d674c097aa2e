/*
 * Formats an instant as local-time text through one shared helper, which reports failure as a
 * Result.
 */
#include "db/local_time.h"

namespace murenta {
namespace {

Result<std::string> format_local(std::time_t when, const char* format) {
    std::tm parts{};
    if (::localtime_r(&when, &parts) == nullptr) return fail("não foi possível obter a hora local");
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &parts);
    // strftime gives 0 when the text does not fit, leaving the buffer's contents unspecified.
    if (length == 0) return fail("não foi possível obter a hora local");
    return std::string(text, length);
}

}  // namespace

std::time_t system_now() { return std::time(nullptr); }

Result<std::string> local_time_stamp(std::time_t when) { return format_local(when, "%Y-%m-%d %H:%M:%S"); }

// Equals the first ten characters of local_time_stamp for the same instant and zone.
Result<std::string> local_date(std::time_t when) { return format_local(when, "%Y-%m-%d"); }

}  // namespace murenta
