# The local engine over whisper.cpp. The whisper.cpp tree (with ggml) is not
# part of our sources: scripts/fetch-whisper checks and extracts it into .deps.
set(MURENTA_WHISPER_DIR ${CMAKE_SOURCE_DIR}/.deps/whisper.cpp)
if(NOT EXISTS ${MURENTA_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp is missing in ${MURENTA_WHISPER_DIR}: run scripts/fetch-whisper")
endif()

# Which CPUs the speech code runs on:
#   avx2     - any x86-64 with AVX2, FMA, F16C and BMI2 (2013 on); static.
#   native   - tuned for the build machine only (AVX-512 here); static.
#   variants - every x86-64 variant of the CPU back end, picked at run time;
#              needs ggml as shared libraries beside the executable.
# avx2 is the default: one static program for the CPUs a desktop tool meets;
# native was about 10 % faster here but would not start on most of them.
set(MURENTA_WHISPER_CPU "avx2" CACHE STRING "CPU code of whisper.cpp: avx2, native or variants")
set_property(CACHE MURENTA_WHISPER_CPU PROPERTY STRINGS avx2 native variants)

# whisper.cpp's options are plain variables here, so that they stay ours
# (and only ours) without touching the cache.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(WHISPER_BUILD_TESTS OFF)
set(WHISPER_BUILD_EXAMPLES OFF)
set(WHISPER_BUILD_SERVER OFF)
set(WHISPER_CURL OFF)
set(WHISPER_SDL2 OFF)
set(WHISPER_FATAL_WARNINGS OFF)
set(GGML_CCACHE OFF)
set(GGML_OPENMP OFF)  # ggml's own thread pool: no libgomp beside the program
set(GGML_BLAS OFF)
set(GGML_CUDA OFF)
set(GGML_VULKAN OFF)
set(GGML_METAL OFF)
if(MURENTA_WHISPER_CPU STREQUAL "native")
  set(BUILD_SHARED_LIBS OFF)
  set(GGML_NATIVE ON)
elseif(MURENTA_WHISPER_CPU STREQUAL "variants")
  set(BUILD_SHARED_LIBS ON)
  set(GGML_NATIVE OFF)
  set(GGML_BACKEND_DL ON)
  set(GGML_CPU_ALL_VARIANTS ON)
  # whisper.cpp puts its shared libraries and the CPU back-end modules into
  # bin/ of the build; the modules are looked up there first, then beside the
  # executable.
  set(GGML_BACKEND_DIR ${CMAKE_BINARY_DIR}/bin)
elseif(MURENTA_WHISPER_CPU STREQUAL "avx2")
  set(BUILD_SHARED_LIBS OFF)
  set(GGML_NATIVE OFF)
  set(GGML_SSE42 ON)
  set(GGML_AVX ON)
  set(GGML_AVX2 ON)
  set(GGML_BMI2 ON)
  set(GGML_FMA ON)
  set(GGML_F16C ON)
  set(GGML_AVX512 OFF)
else()
  message(FATAL_ERROR "MURENTA_WHISPER_CPU must be avx2, native or variants, not '${MURENTA_WHISPER_CPU}'")
endif()

add_subdirectory(${MURENTA_WHISPER_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
set(BUILD_SHARED_LIBS OFF)
if(MURENTA_WHISPER_CPU STREQUAL "variants")
  # The engine loads the CPU back end once before the first model.
  add_compile_definitions(MURENTA_WHISPER_BACKEND_DL)
endif()

list(APPEND stt_sources engine.cpp model_file_check.cpp text_cleanup.cpp)
list(APPEND stt_libraries whisper)
