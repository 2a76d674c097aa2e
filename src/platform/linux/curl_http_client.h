// The HttpClient over libcurl (OpenSSL back end), opened on the first request.
#pragma once

#include <memory>
#include <string>

#include "platform/http_client.h"

namespace murenta {

struct CurlHttpOptions {
    // PEM file of the certificate authorities to trust instead of the
    // system's store ("" = the system's store). Tests point it at their own
    // loopback certificate.
    std::string ca_file;
    // The file libcurl is opened from. Tests name one that is not libcurl.
    std::string library_file = "libcurl.so.4";
};

// Cheap: the client opens nothing until its first request. That request, on
// whichever thread makes it, opens libcurl and initialises it for the whole
// process (see curl_library.h); if that fails, it and every later request
// fail with the loader's sentence, as a network failure does.
// Thread-safe: every call uses its own curl handle.
std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options = {});

}  // namespace murenta
