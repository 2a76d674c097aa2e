#include "platform/linux/portaudio_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <type_traits>

namespace murenta {
namespace {

// One per file asked for: the program only ever asks for one, the tests also
// for files that do not hold PortAudio.
struct Loaded {
    std::once_flag once;
    PortAudioLibrary functions{};
    std::string error;  // empty once loaded
};

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "erro desconhecido";
}

void load(const std::string& file, Loaded& loaded) {
    const auto failed = [&](std::string reason) {
        loaded.error = "não foi possível carregar a biblioteca de áudio PortAudio (" + file + "): " + reason;
    };
    // Never closed: PortAudio's host APIs and ALSA's plugins keep threads and
    // state of their own, and the process ends with _exit.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return failed(loader_error());

    PortAudioLibrary functions{};
    bool complete = true;
    const auto resolve = [&](auto& entry, const char* name) {
        if (!complete) return;
        ::dlerror();
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr) {
            complete = false;
            failed(loader_error());
            return;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    resolve(functions.initialize, "Pa_Initialize");
    resolve(functions.terminate, "Pa_Terminate");
    resolve(functions.get_error_text, "Pa_GetErrorText");
    resolve(functions.get_last_host_error_info, "Pa_GetLastHostErrorInfo");
    resolve(functions.get_device_count, "Pa_GetDeviceCount");
    resolve(functions.get_device_info, "Pa_GetDeviceInfo");
    resolve(functions.get_default_host_api, "Pa_GetDefaultHostApi");
    resolve(functions.get_host_api_info, "Pa_GetHostApiInfo");
    resolve(functions.get_default_input_device, "Pa_GetDefaultInputDevice");
    resolve(functions.get_default_output_device, "Pa_GetDefaultOutputDevice");
    resolve(functions.is_format_supported, "Pa_IsFormatSupported");
    resolve(functions.open_stream, "Pa_OpenStream");
    resolve(functions.set_stream_finished_callback, "Pa_SetStreamFinishedCallback");
    resolve(functions.start_stream, "Pa_StartStream");
    resolve(functions.stop_stream, "Pa_StopStream");
    resolve(functions.abort_stream, "Pa_AbortStream");
    resolve(functions.close_stream, "Pa_CloseStream");
    resolve(functions.get_stream_info, "Pa_GetStreamInfo");
    resolve(functions.get_stream_time, "Pa_GetStreamTime");
    if (!complete) return;

    // Looked up through PortAudio's handle, which also searches what it
    // loaded; absent when PortAudio was built without JACK.
    using Setter = PortAudioLibrary::JackMessageSetter;
    functions.jack_set_error_function = reinterpret_cast<Setter>(::dlsym(handle, "jack_set_error_function"));
    functions.jack_set_info_function = reinterpret_cast<Setter>(::dlsym(handle, "jack_set_info_function"));
    loaded.functions = functions;
}

}  // namespace

Result<const PortAudioLibrary*> portaudio_library(const std::string& file) {
    static std::mutex lock;
    static std::map<std::string, Loaded> by_file;
    Loaded* loaded = nullptr;
    {
        std::lock_guard guard(lock);
        loaded = &by_file[file];  // a map's elements stay where they are
    }
    std::call_once(loaded->once, [&] { load(file, *loaded); });
    if (!loaded->error.empty()) return fail(loaded->error);
    return &loaded->functions;
}

}  // namespace murenta
