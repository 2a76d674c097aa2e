/*
 * Wraps dlopen and dlsym so that a failure comes back with the loader's own text.
 */
#include "core/loaded_library.h"

#include <dlfcn.h>

namespace murenta {

void* LibrarySymbols::find(const char* name) const {
    ::dlerror();
    return ::dlsym(handle_, name);
}

std::string LibrarySymbols::loader_reason() {
    // Reading dlerror also clears it, so the text is fetched once and kept.
    const char* text = ::dlerror();
    return text != nullptr ? text : "erro desconhecido";
}

Result<void*> open_library(const std::string& file) {
    ::dlerror();
    if (void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* text = ::dlerror();
    return fail(text != nullptr ? text : "erro desconhecido");
}

}  // namespace murenta
