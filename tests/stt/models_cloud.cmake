# Catalogue, download and cloud tests. The HTTP ones run against servers on
# 127.0.0.1 (cpp-httplib, TLS with a certificate made by openssl at run time).
pkg_check_modules(MURENTA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_program(MURENTA_OPENSSL_COMMAND openssl REQUIRED)

add_library(murenta_loopback_servers STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_servers.cpp)
murenta_warnings(murenta_loopback_servers)
target_include_directories(murenta_loopback_servers PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(murenta_loopback_servers PUBLIC PkgConfig::MURENTA_HTTPLIB Threads::Threads murenta_test_support)

murenta_test(NAME stt_models_tests SOURCES models_test.cpp wav_test.cpp cloud_format_test.cpp http_limits_test.cpp
             LIBS murenta_stt murenta_http_fake LABELS models_cloud ALSO_PT_BR)
murenta_test(NAME stt_download_tests SOURCES download_test.cpp
             LIBS murenta_stt murenta_http_curl murenta_loopback_servers LABELS models_cloud TIMEOUT 300)
murenta_test(NAME stt_cloud_tests SOURCES cloud_http_test.cpp
             LIBS murenta_stt murenta_http_curl murenta_loopback_servers LABELS models_cloud TIMEOUT 300)
