/*
 * Binds PortAudio's C functions by name at run time into a table of function pointers, so the
 * audio code calls through that table and a failed load comes back as an error, which PaSession
 * keeps as its init_error.
 */
#include "platform/linux/portaudio_library.h"

#include "core/loaded_library.h"

namespace murenta {
namespace {

// Each string must be the exact exported name, and its pointer must have that function's
// signature. The result is success whatever the lookups gave; callers test only the two JACK
// setters for null.
Result<void> fill(LibrarySymbols& symbols, PortAudioLibrary& functions) {
    symbols.resolve(functions.initialize, "Pa_Initialize");
    symbols.resolve(functions.terminate, "Pa_Terminate");
    symbols.resolve(functions.get_error_text, "Pa_GetErrorText");
    symbols.resolve(functions.get_last_host_error_info, "Pa_GetLastHostErrorInfo");
    symbols.resolve(functions.get_device_count, "Pa_GetDeviceCount");
    symbols.resolve(functions.get_device_info, "Pa_GetDeviceInfo");
    symbols.resolve(functions.get_default_host_api, "Pa_GetDefaultHostApi");
    symbols.resolve(functions.get_host_api_info, "Pa_GetHostApiInfo");
    symbols.resolve(functions.get_default_input_device, "Pa_GetDefaultInputDevice");
    symbols.resolve(functions.get_default_output_device, "Pa_GetDefaultOutputDevice");
    symbols.resolve(functions.is_format_supported, "Pa_IsFormatSupported");
    symbols.resolve(functions.open_stream, "Pa_OpenStream");
    symbols.resolve(functions.set_stream_finished_callback, "Pa_SetStreamFinishedCallback");
    symbols.resolve(functions.start_stream, "Pa_StartStream");
    symbols.resolve(functions.stop_stream, "Pa_StopStream");
    symbols.resolve(functions.abort_stream, "Pa_AbortStream");
    symbols.resolve(functions.close_stream, "Pa_CloseStream");
    symbols.resolve(functions.get_stream_info, "Pa_GetStreamInfo");
    symbols.resolve(functions.get_stream_time, "Pa_GetStreamTime");
    // Looked up through PortAudio's handle, which also searches what it
    // loaded; absent when PortAudio was built without JACK.
    using Setter = PortAudioLibrary::JackMessageSetter;
    // These two may stay null: quiet_jack_messages skips a null setter, so PortAudio remains
    // usable without them.
    functions.jack_set_error_function = reinterpret_cast<Setter>(symbols.find("jack_set_error_function"));
    functions.jack_set_info_function = reinterpret_cast<Setter>(symbols.find("jack_set_info_function"));
    return {};
}

}  // namespace

// PaSession keeps the returned pointer without owning it and calls terminate through it in its
// destructor, so the table must outlive every session.
Result<const PortAudioLibrary*> portaudio_library(const std::string& file) {
    return library_once(file, "de áudio PortAudio", fill);
}

}  // namespace murenta
