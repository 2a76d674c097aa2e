// The audio device layer over PortAudio (its ALSA host API on Linux; the same
// API reaches WASAPI on Windows).
#pragma once

#include <memory>
#include <string>

#include "platform/audio_device.h"

namespace murenta {

struct PortAudioOptions {
    // The file PortAudio is opened from. Tests name one that is not PortAudio.
    std::string library_file = "libportaudio.so.2";
};

// Any thread (the program makes it on the main thread at start). Cheap:
// loads nothing. The first call on the object (warm_up included), on
// whichever thread makes it, opens PortAudio (see portaudio_library.h) and
// initialises it for the object's lifetime (the device list is the one seen
// then); that call may take a few hundred ms while ALSA is probed. Never
// fails: when PortAudio cannot be loaded or cannot start, every call reports
// why (no default input; list, capture and output errors with the loader's
// or PortAudio's text).
std::shared_ptr<AudioDevices> make_portaudio_audio_devices(PortAudioOptions options = {});

}  // namespace murenta
