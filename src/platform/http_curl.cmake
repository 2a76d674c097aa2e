# The HTTP client over libcurl: model downloads and cloud transcription.
# libcurl is opened at the first request (linux/curl_library.h), not linked:
# only its headers are used here.
find_package(CURL 7.85 REQUIRED)  # CURLOPT_PROTOCOLS_STR
get_target_property(murenta_curl_file CURL::libcurl LOCATION)
murenta_expect_soname("${murenta_curl_file}" libcurl.so.4)
add_library(murenta_http_curl STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/curl_http_client.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/linux/curl_library.cpp)
murenta_warnings(murenta_http_curl)
target_include_directories(murenta_http_curl PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(murenta_http_curl PUBLIC murenta_core murenta_platform PRIVATE murenta_loaded_library)

# The scripted stand-in for tests of the layers above.
add_library(murenta_http_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_http_client.cpp)
murenta_warnings(murenta_http_fake)
target_link_libraries(murenta_http_fake PUBLIC murenta_core murenta_platform)
