/*
 * Fills a table of libcurl entry points by symbol name, then runs libcurl's global initialisation
 * through that same table; curl_library hands this step to library_once together with the file to
 * open.
 */
#include "platform/linux/curl_library.h"

#include "core/loaded_library.h"

namespace murenta {
namespace {

Result<void> fill(LibrarySymbols& symbols, CurlLibrary& functions) {
    symbols.resolve(functions.global_init, "curl_global_init");
    symbols.resolve(functions.easy_init, "curl_easy_init");
    symbols.resolve(functions.easy_setopt, "curl_easy_setopt");
    symbols.resolve(functions.easy_perform, "curl_easy_perform");
    symbols.resolve(functions.easy_cleanup, "curl_easy_cleanup");
    symbols.resolve(functions.easy_strerror, "curl_easy_strerror");
    symbols.resolve(functions.slist_append, "curl_slist_append");
    symbols.resolve(functions.slist_free_all, "curl_slist_free_all");
    // An unresolved name ends the work before global_init, which may itself be the one not found.
    // The empty result therefore doesn't mean a full table: symbols.missing() still holds the
    // names.
    if (!symbols.missing().empty()) return {};
    // Once for the process, as libcurl asks, before any handle.
    if (const CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return fail(std::string("não foi possível iniciar a biblioteca libcurl: ") + functions.easy_strerror(code));
    return {};
}

}  // namespace

Result<const CurlLibrary*> curl_library(const std::string& file) { return library_once(file, "libcurl", fill); }

}  // namespace murenta
