# The audio device seam: the PortAudio back end and the scripted fake.
pkg_check_modules(MURENTA_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 alsa)
add_library(murenta_audio_portaudio STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/portaudio_audio_device.cpp)
murenta_warnings(murenta_audio_portaudio)
target_link_libraries(murenta_audio_portaudio PUBLIC murenta_core murenta_platform PRIVATE PkgConfig::MURENTA_PORTAUDIO)

add_library(murenta_audio_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_audio_device.cpp)
murenta_warnings(murenta_audio_fake)
target_link_libraries(murenta_audio_fake PUBLIC murenta_core murenta_platform)
