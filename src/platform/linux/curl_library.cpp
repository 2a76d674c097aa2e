#include "platform/linux/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <type_traits>

namespace murenta {
namespace {

// One per file asked for: the program only ever asks for one, the tests also
// for files that do not hold libcurl.
struct Loaded {
    std::once_flag once;
    CurlLibrary functions{};
    std::string error;  // empty once loaded
};

std::string loader_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "erro desconhecido";
}

void load(const std::string& file, Loaded& loaded) {
    const auto failed = [&](std::string reason) {
        loaded.error = "não foi possível carregar a biblioteca libcurl (" + file + "): " + reason;
    };
    // Never closed: curl keeps global state, and the process ends with _exit.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return failed(loader_error());

    CurlLibrary functions{};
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
    resolve(functions.global_init, "curl_global_init");
    resolve(functions.easy_init, "curl_easy_init");
    resolve(functions.easy_setopt, "curl_easy_setopt");
    resolve(functions.easy_perform, "curl_easy_perform");
    resolve(functions.easy_cleanup, "curl_easy_cleanup");
    resolve(functions.easy_strerror, "curl_easy_strerror");
    resolve(functions.slist_append, "curl_slist_append");
    resolve(functions.slist_free_all, "curl_slist_free_all");
    if (!complete) return;

    if (const CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        loaded.error = std::string("não foi possível iniciar a biblioteca libcurl: ") + functions.easy_strerror(code);
        return;
    }
    loaded.functions = functions;
}

}  // namespace

Result<const CurlLibrary*> curl_library(const std::string& file) {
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
