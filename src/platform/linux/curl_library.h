// libcurl, opened on the first request instead of linked into the program:
// with its own dependencies (LDAP, SASL, SSH, RTMP, GnuTLS, ...) it cost
// every start about 10 ms before main, and nothing needs HTTP that early.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/result.h"

namespace murenta {

// The functions of libcurl the HTTP client calls, typed as <curl/curl.h>
// declares them.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl opened from `file` (a name the dynamic loader looks up, or a
// path), its functions resolved and curl_global_init done. The first call
// for a file does that work, once, on whichever thread comes first, and
// blocks while it runs (the other callers wait for it); every later call
// returns the same table, or the same failure: the sentence naming the file
// and the loader's reason. The library stays loaded to the end of the
// process. Any thread.
Result<const CurlLibrary*> curl_library(const std::string& file);

}  // namespace murenta
