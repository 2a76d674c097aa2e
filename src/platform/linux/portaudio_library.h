// PortAudio, opened when the audio layer first needs it instead of linked
// into the program: with JACK and Berkeley DB, which it loads, it cost every
// start 2 to 3 ms before main, and nothing uses audio that early.
#pragma once

#include <portaudio.h>

#include <string>

#include "core/result.h"

namespace murenta {

// The functions of PortAudio the audio layer calls, typed as <portaudio.h>
// declares them.
struct PortAudioLibrary {
    decltype(&::Pa_Initialize) initialize;
    decltype(&::Pa_Terminate) terminate;
    decltype(&::Pa_GetErrorText) get_error_text;
    decltype(&::Pa_GetLastHostErrorInfo) get_last_host_error_info;
    decltype(&::Pa_GetDeviceCount) get_device_count;
    decltype(&::Pa_GetDeviceInfo) get_device_info;
    decltype(&::Pa_GetDefaultHostApi) get_default_host_api;
    decltype(&::Pa_GetHostApiInfo) get_host_api_info;
    decltype(&::Pa_GetDefaultInputDevice) get_default_input_device;
    decltype(&::Pa_GetDefaultOutputDevice) get_default_output_device;
    decltype(&::Pa_IsFormatSupported) is_format_supported;
    decltype(&::Pa_OpenStream) open_stream;
    decltype(&::Pa_SetStreamFinishedCallback) set_stream_finished_callback;
    decltype(&::Pa_StartStream) start_stream;
    decltype(&::Pa_StopStream) stop_stream;
    decltype(&::Pa_AbortStream) abort_stream;
    decltype(&::Pa_CloseStream) close_stream;
    decltype(&::Pa_GetStreamInfo) get_stream_info;
    decltype(&::Pa_GetStreamTime) get_stream_time;

    // JACK's setters for its error and info printers, when PortAudio brought
    // JACK's client library with it (null otherwise). Loaded privately with
    // PortAudio, that library is out of reach of a lookup in the whole process.
    using JackMessageSetter = void (*)(void (*)(const char*));
    JackMessageSetter jack_set_error_function;
    JackMessageSetter jack_set_info_function;
};

// PortAudio opened from `file` (a name the dynamic loader looks up, or a
// path) and its functions resolved; nothing of PortAudio is started
// (Pa_Initialize is the caller's). The first call for a file does that work,
// once, on whichever thread comes first, and blocks while the loader runs
// (the other callers wait for it); every later call returns the same table,
// or the same failure: the sentence naming the file and the loader's reason.
// The library stays loaded to the end of the process. Any thread.
Result<const PortAudioLibrary*> portaudio_library(const std::string& file);

}  // namespace murenta
