// The HttpClient over libcurl (OpenSSL back end).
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
};

// Thread-safe: every call uses its own curl handle.
std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options = {});

}  // namespace murenta
