# The model catalogue and download, the WAV encoder and the cloud clients.
find_package(nlohmann_json REQUIRED)

# Base address of the model repository (scheme, host and owner, no trailing
# "/"); a model file is <base>/whisper.cpp/resolve/main/ggml-<id>.bin.
set(MURENTA_MODEL_REPOSITORY_URL "https://huggingface.co/ggerganov"
    CACHE STRING "Base address of the whisper.cpp model repository (https)")
if(NOT MURENTA_MODEL_REPOSITORY_URL MATCHES "^https://[^/]+(/.*[^/])?$")
  message(FATAL_ERROR "MURENTA_MODEL_REPOSITORY_URL must be an https address without a trailing '/'")
endif()
set_source_files_properties(models.cpp PROPERTIES
  COMPILE_DEFINITIONS "MURENTA_MODEL_REPOSITORY_URL=\"${MURENTA_MODEL_REPOSITORY_URL}\"")

list(APPEND stt_sources models.cpp cloud.cpp wav.cpp)
list(APPEND stt_libraries murenta_crypto nlohmann_json::nlohmann_json murenta_base64)
