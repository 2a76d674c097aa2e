// The program's shared state: each piece registered once, by its type, and
// found by type afterwards. Each piece sits behind its own plain mutex.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace murenta {

// A value behind a mutex; reach it only through lock().
template <typename T>
class Guarded {
public:
    template <typename... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Access {
    public:
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
        T* operator->() { return &value_; }
        T& operator*() { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& value_;
    };

    // Blocks until the lock is free; not re-entrant.
    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

// Filled on the main thread during start-up, read from any thread afterwards
// (nothing is registered once the event loop serves requests).
class SharedState {
public:
    // Registers `piece` under T; a second registration of T is ignored.
    template <typename T>
    void manage(std::shared_ptr<Guarded<T>> piece) {
        const std::type_index key(typeid(T));
        if (pieces_.contains(key)) return;
        pieces_.emplace(key, std::move(piece));
        order_.push_back(key);
    }

    // The piece registered under T, or nullptr before its step ran.
    template <typename T>
    std::shared_ptr<Guarded<T>> get() const {
        const auto it = pieces_.find(std::type_index(typeid(T)));
        if (it == pieces_.end()) return nullptr;
        return std::static_pointer_cast<Guarded<T>>(it->second);
    }

    // The types in the order they were registered.
    const std::vector<std::type_index>& registration_order() const { return order_; }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> pieces_;
    std::vector<std::type_index> order_;
};

}  // namespace murenta
