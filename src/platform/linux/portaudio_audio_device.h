// The audio device layer over PortAudio (its ALSA host API on Linux; the same
// API reaches WASAPI on Windows).
#pragma once

#include <memory>

#include "platform/audio_device.h"

namespace murenta {

// Initialises PortAudio for the object's lifetime (the device list is the one
// seen then). Never fails: when PortAudio cannot start, every call reports
// why (no default input, list and output errors with PortAudio's text).
// Main thread at start-up; may take a few hundred ms while ALSA is probed.
std::shared_ptr<AudioDevices> make_portaudio_audio_devices();

}  // namespace murenta
