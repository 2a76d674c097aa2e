// A stand-in for PortAudio whose start waits until the test lets it end, as
// a probe of a slow or hung sound system does. Nothing else of it works.
#include <portaudio.h>

#include <condition_variable>
#include <mutex>

namespace {

// Guards the three flags below, which the thread inside Pa_Initialize shares with the test's
// thread.
std::mutex lock;
std::condition_variable changed;
bool initializing = false;
// Never set back: after one release, later calls of Pa_Initialize return at once.
bool released = false;
bool initialized = false;

}  // namespace

extern "C" {

// The C linkage and default visibility keep this name exported and unmangled, so that a test can
// look it up in the built library.
__attribute__((visibility("default"))) void stalled_portaudio_release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
}

// Stays 1 after the start has ended; only stalled_portaudio_initialized tells whether it got
// through.
__attribute__((visibility("default"))) int stalled_portaudio_initializing() {
    std::lock_guard guard(lock);
    return initializing ? 1 : 0;
}

__attribute__((visibility("default"))) int stalled_portaudio_initialized() {
    std::lock_guard guard(lock);
    return initialized ? 1 : 0;
}

PaError Pa_Initialize() {
    std::unique_lock guard(lock);
    initializing = true;
    // The wait gives up the lock, so the test can still query and release. Checking the flag
    // covers a release that came before the call, and spurious wake-ups.
    changed.wait(guard, [] { return released; });
    initialized = true;
    return paNoError;
}

PaError Pa_Terminate() { return paNoError; }
const char* Pa_GetErrorText(PaError) { return "stalled"; }
const PaHostErrorInfo* Pa_GetLastHostErrorInfo() { return nullptr; }
// Once released, the layer reports no devices at all, in agreement with paNoDevice for both
// defaults.
PaDeviceIndex Pa_GetDeviceCount() { return 0; }
const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex) { return nullptr; }
PaHostApiIndex Pa_GetDefaultHostApi() { return 0; }
const PaHostApiInfo* Pa_GetHostApiInfo(PaHostApiIndex) { return nullptr; }
PaDeviceIndex Pa_GetDefaultInputDevice() { return paNoDevice; }
PaDeviceIndex Pa_GetDefaultOutputDevice() { return paNoDevice; }
PaError Pa_IsFormatSupported(const PaStreamParameters*, const PaStreamParameters*, double) { return paInvalidDevice; }
PaError Pa_OpenStream(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double, unsigned long,
                      PaStreamFlags, PaStreamCallback*, void*) {
    return paInvalidDevice;
}
// No stream can be opened, so any pointer given to these calls is a bad one.
PaError Pa_SetStreamFinishedCallback(PaStream*, PaStreamFinishedCallback*) { return paBadStreamPtr; }
PaError Pa_StartStream(PaStream*) { return paBadStreamPtr; }
PaError Pa_StopStream(PaStream*) { return paBadStreamPtr; }
PaError Pa_AbortStream(PaStream*) { return paBadStreamPtr; }
PaError Pa_CloseStream(PaStream*) { return paBadStreamPtr; }
const PaStreamInfo* Pa_GetStreamInfo(PaStream*) { return nullptr; }
PaTime Pa_GetStreamTime(PaStream*) { return 0; }

}  // extern "C"
