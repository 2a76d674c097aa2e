# Key protection for the cloud API keys in settings.json: the Linux back end
# (AES-256-GCM of libcrypto, opened on first use; secret in the Secret Service
# or a 0600 file) and the in-memory fake for unit tests.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(murenta_key_protection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/aes_gcm_key_protector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/secret_service_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/protection_secret_file.cpp)
murenta_warnings(murenta_key_protection)
target_link_libraries(murenta_key_protection PUBLIC murenta_core murenta_platform
  PRIVATE murenta_crypto PkgConfig::LIBSECRET murenta_xdg_dirs murenta_base64)

add_library(murenta_fake_key_protection STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_key_protector.cpp)
murenta_warnings(murenta_fake_key_protection)
target_link_libraries(murenta_fake_key_protection PUBLIC murenta_core murenta_platform)
