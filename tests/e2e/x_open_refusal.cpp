// Preloaded into the program by the end-to-end suite: the program's first
// XOpenDisplay (GDK's) goes through and every later one fails, as when the
// server refuses another connection. Other processes (the web processes the
// program starts) open theirs as usual.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace {

bool is_the_program() {
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return false;
    const char* name = std::strrchr(path, '/');
    return name && std::strcmp(name + 1, "murenta") == 0;
}

}  // namespace

extern "C" Display* XOpenDisplay(const char* name) {
    using Open = Display* (*)(const char*);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
    static std::atomic<int> opened{0};
    if (is_the_program() && opened.fetch_add(1) >= 1) return nullptr;
    return real(name);
}
