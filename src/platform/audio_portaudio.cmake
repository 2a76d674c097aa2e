# The audio device seam: the PortAudio back end and the scripted fake.
# PortAudio is opened at the first use (linux/portaudio_library.h), not
# linked: only its headers are used here. ALSA is linked and called directly.
pkg_check_modules(MURENTA_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(MURENTA_ALSA REQUIRED IMPORTED_TARGET alsa)
set(murenta_portaudio_file ${MURENTA_PORTAUDIO_LINK_LIBRARIES})
list(FILTER murenta_portaudio_file INCLUDE REGEX "/libportaudio\\.")
murenta_expect_soname("${murenta_portaudio_file}" libportaudio.so.2)
add_library(murenta_audio_portaudio STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/portaudio_audio_device.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/linux/portaudio_library.cpp)
murenta_warnings(murenta_audio_portaudio)
target_include_directories(murenta_audio_portaudio
                           PRIVATE $<TARGET_PROPERTY:PkgConfig::MURENTA_PORTAUDIO,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(murenta_audio_portaudio PUBLIC murenta_core murenta_platform
                                              PRIVATE PkgConfig::MURENTA_ALSA murenta_loaded_library)

add_library(murenta_audio_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_audio_device.cpp)
murenta_warnings(murenta_audio_fake)
target_link_libraries(murenta_audio_fake PUBLIC murenta_core murenta_platform)
