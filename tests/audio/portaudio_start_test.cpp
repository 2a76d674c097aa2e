// The end of the process waits for PortAudio's start when one is under way:
// cut off in the middle, JACK's probe can leave the user's sound programs
// hung until a reboot.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/portaudio_audio_device.h"
#include "support/patience.h"

namespace murenta {
namespace {

using namespace std::chrono_literals;

TEST(PortAudioStart, AWaitForTheStartEndsWithItAndOnlyWaitsWhileOneIsUnderWay) {
    // The same object that the layer loads, so that the test can let its start end.
    void* library = ::dlopen(MURENTA_STALLED_PORTAUDIO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto release = reinterpret_cast<void (*)()>(::dlsym(library, "stalled_portaudio_release"));
    const auto initializing = reinterpret_cast<int (*)()>(::dlsym(library, "stalled_portaudio_initializing"));
    const auto initialized = reinterpret_cast<int (*)()>(::dlsym(library, "stalled_portaudio_initialized"));
    ASSERT_TRUE(release && initializing && initialized);

    PortAudioOptions options;
    options.library_file = MURENTA_STALLED_PORTAUDIO;
    const auto devices = make_portaudio_audio_devices(options);
    EXPECT_TRUE(devices->finish_start(0ms));  // no start yet: nothing to wait for

    std::thread starter([&] { devices->warm_up(); });
    ASSERT_TRUE(testing::eventually([&] { return initializing() != 0; }, 10s, 1ms));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(devices->finish_start(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);

    release();
    EXPECT_TRUE(devices->finish_start(testing::patient(10s)));
    EXPECT_EQ(initialized(), 1);
    starter.join();
    EXPECT_TRUE(devices->finish_start(0ms));
    ::dlclose(library);
}

}  // namespace
}  // namespace murenta
