// A library opened on first use instead of linked into the program: each
// one linked costs every start its loading and relocation before main, and
// some are needed only much later (HTTP, audio, cryptography). One table of
// its functions is filled once per file, on whichever thread asks first.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murenta {

// The open library while a table of its functions is filled: each `resolve`
// sets one entry; after the first name that is missing, nothing more, and
// `missing` gives the loader's reason.
class LibrarySymbols {
public:
    explicit LibrarySymbols(void* handle) : handle_(handle) {}

    template <typename Function>
    void resolve(Function& entry, const char* name) {
        if (!missing_.empty()) return;
        if (void* symbol = find(name)) entry = reinterpret_cast<Function>(symbol);
        else missing_ = loader_reason();
    }
    // A symbol that may be absent: null then. Also searches what the library
    // itself loaded.
    void* find(const char* name) const;
    const std::string& missing() const { return missing_; }

private:
    static std::string loader_reason();
    void* handle_;
    std::string missing_;
};

// Opens `file` (a name the dynamic loader looks up, or a path), privately
// and with every symbol bound at once; never closed: the libraries keep
// global state and threads, and the process ends with _exit. The handle, or
// the loader's reason.
Result<void*> open_library(const std::string& file);

// The table of `file`, filled by `fill` the first time it is asked for, once
// per file name for the process: later calls return the same table, or the
// same failure. A library that cannot be opened, or lacks a function, fails
// with "não foi possível carregar a biblioteca <library_name> (<file>):
// <reason>"; a failure that `fill` returns after resolving (a library's own
// start) is kept as it is. Any thread; the first call for a file blocks
// while it loads, and so do the callers that come meanwhile.
template <typename Table>
Result<const Table*> library_once(const std::string& file, std::string_view library_name,
                                   Result<void> (*fill)(LibrarySymbols&, Table&)) {
    struct Loaded {
        std::once_flag once;
        Table table{};
        std::string error;  // empty once loaded
    };
    // One per file asked for: the program asks for one, the tests also for
    // files that do not hold the library.
    static std::mutex lock;
    static std::map<std::string, Loaded> by_file;
    Loaded* loaded = nullptr;
    {
        std::lock_guard guard(lock);
        loaded = &by_file[file];  // a map's elements stay where they are
    }
    std::call_once(loaded->once, [&] {
        const auto failed = [&](const std::string& reason) {
            loaded->error = "não foi possível carregar a biblioteca " + std::string(library_name) + " (" + file +
                            "): " + reason;
        };
        auto handle = open_library(file);
        if (!handle) return failed(handle.error());
        LibrarySymbols symbols(*handle);
        Table table{};
        auto filled = fill(symbols, table);
        if (!symbols.missing().empty()) return failed(symbols.missing());
        if (!filled) {
            loaded->error = filled.error();
            return;
        }
        loaded->table = table;
    });
    if (!loaded->error.empty()) return fail(loaded->error);
    return &loaded->table;
}

}  // namespace murenta
