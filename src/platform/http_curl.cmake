# The HTTP client over libcurl: model downloads and cloud transcription.
find_package(CURL REQUIRED)
add_library(murenta_http_curl STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/curl_http_client.cpp)
murenta_warnings(murenta_http_curl)
target_link_libraries(murenta_http_curl PUBLIC murenta_core murenta_platform CURL::libcurl)

# The scripted stand-in for tests of the layers above.
add_library(murenta_http_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_http_client.cpp)
murenta_warnings(murenta_http_fake)
target_link_libraries(murenta_http_fake PUBLIC murenta_core murenta_platform)
