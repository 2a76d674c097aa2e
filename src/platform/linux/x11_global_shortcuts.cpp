#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/linux/key_presses.h"
#include "platform/linux/x11_desktop.h"

namespace murenta {
namespace {

constexpr auto kReleasePoll = std::chrono::milliseconds(50);

// The physical keys of the W3C code values, by the names that XKB gives the
// positions of a keyboard ("AD01" is the key right of Tab, KeyQ on every
// layout): a layout changes what a key types, never its name.
struct NamedKey {
    std::string_view code;
    std::string_view xkb_name;
    KeySym keysym;  // what it types on a US keyboard, for servers without key names
};

constexpr std::array<NamedKey, 24> kNamedKeys{{
    {"Backquote", "TLDE", XK_grave},       {"Backslash", "BKSL", XK_backslash},
    {"BracketLeft", "AD11", XK_bracketleft}, {"BracketRight", "AD12", XK_bracketright},
    {"Comma", "AB08", XK_comma},           {"Equal", "AE12", XK_equal},
    {"Minus", "AE11", XK_minus},           {"Period", "AB09", XK_period},
    {"Quote", "AC11", XK_apostrophe},      {"Semicolon", "AC10", XK_semicolon},
    {"Slash", "AB10", XK_slash},           {"Backspace", "BKSP", XK_BackSpace},
    {"Enter", "RTRN", XK_Return},          {"Space", "SPCE", XK_space},
    {"Tab", "TAB", XK_Tab},                {"Delete", "DELE", XK_Delete},
    {"End", "END", XK_End},                {"Home", "HOME", XK_Home},
    {"PageDown", "PGDN", XK_Next},         {"PageUp", "PGUP", XK_Prior},
    {"ArrowDown", "DOWN", XK_Down},        {"ArrowLeft", "LEFT", XK_Left},
    {"ArrowRight", "RGHT", XK_Right},      {"ArrowUp", "UP", XK_Up},
}};

// The rows of letters on a US keyboard, left to right: the letter of KeyX is
// the key at that place in its row.
constexpr std::array<std::string_view, 3> kLetterRows{"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
constexpr std::array<std::string_view, 3> kLetterRowNames{"AD", "AC", "AB"};

struct PhysicalKey {
    std::string xkb_name;  // up to four characters
    KeySym keysym = NoSymbol;
};

// The physical key of a canonical W3C code value; nothing when it names none.
std::optional<PhysicalKey> physical_key_of(std::string_view code) {
    const auto numbered = [](std::string_view row, int number) {
        const std::string digits = std::to_string(number);
        return std::string(row) + (digits.size() < 2 ? "0" : "") + digits;
    };
    for (const auto& named : kNamedKeys)
        if (named.code == code) return PhysicalKey{std::string(named.xkb_name), named.keysym};
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        for (std::size_t row = 0; row < kLetterRows.size(); ++row)
            if (const auto at = kLetterRows[row].find(code[3]); at != std::string_view::npos)
                return PhysicalKey{numbered(kLetterRowNames[row], static_cast<int>(at) + 1),
                                   static_cast<KeySym>(XK_a + (code[3] - 'A'))};
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        const int digit = code[5] - '0';
        return PhysicalKey{numbered("AE", digit == 0 ? 10 : digit), static_cast<KeySym>(XK_0 + digit)};
    }
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = 0;
        for (const char c : code.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return PhysicalKey{numbered("FK", n), static_cast<KeySym>(XK_F1 + (n - 1))};
    }
    return std::nullopt;
}

// The key code of a key name on the keyboard's current map, its aliases
// included (evdev calls the key left of Enter "BKSL" and "AC12"); 0 when the
// keyboard has no such key, nothing when the server names no keys.
std::optional<KeyCode> keycode_named(Display* display, std::string_view name) {
    // The map only for the range of key codes, which the names need.
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!keyboard) return std::nullopt;
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) != Success) {
        XkbFreeKeyboard(keyboard, 0, True);
        return std::nullopt;
    }
    const auto same = [&](const char* candidate) {
        return std::string_view(candidate, strnlen(candidate, XkbKeyNameLength)) == name;
    };
    std::optional<KeyCode> found;
    if (keyboard->names && keyboard->names->keys) {
        found = 0;
        std::string_view real = name;
        std::string real_name;
        for (int i = 0; i < keyboard->names->num_key_aliases && keyboard->names->key_aliases; ++i) {
            if (same(keyboard->names->key_aliases[i].alias)) {
                const char* target = keyboard->names->key_aliases[i].real;
                real_name.assign(target, strnlen(target, XkbKeyNameLength));
                real = real_name;
                break;
            }
        }
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && *found == 0; ++code) {
            const char* key = keyboard->names->keys[code].name;
            if (std::string_view(key, strnlen(key, XkbKeyNameLength)) == real) found = static_cast<KeyCode>(code);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

// The key code of a W3C code value on this keyboard, whatever its layout;
// 0 when the keyboard lacks the key, nothing when the code names no key.
std::optional<KeyCode> keycode_of(Display* display, std::string_view code) {
    const auto key = physical_key_of(code);
    if (!key) return std::nullopt;
    if (const auto named = keycode_named(display, key->xkb_name)) return *named;
    // A server without XKB's key names: the key that types its US symbol.
    return XKeysymToKeycode(display, key->keysym);
}

// The modifier bit that NumLock sets on this server's modifier map.
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts(GdkDisplay* display, const std::string& watcher_display)
        : gdk_display_(GDK_DISPLAY(g_object_ref(display))),
          display_(gdk_x11_display_get_xdisplay(display)),
          root_(DefaultRootWindow(display_)) {
        // A held key then repeats with presses alone; where the server cannot,
        // the repeats still tell themselves apart by their time.
        Bool detectable = False;
        XkbSetDetectableAutoRepeat(display_, True, &detectable);
        // The key-watching thread has a connection of its own: Xlib
        // connections are not shared between threads here.
        const std::string name = watcher_display.empty() ? DisplayString(display_) : watcher_display;
        watch_display_ = XOpenDisplay(name.c_str());
        if (!watch_display_)
            log_line("aviso: o observador do atalho não conseguiu abrir sua própria conexão com o servidor X (" +
                     name + "); a soltura do atalho será vista pela conexão principal");
        // A new layout or keyboard is told with these; GDK selects them as
        // well, and the selection here adds to its own.
        int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(display_, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
            constexpr unsigned long kMapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
            XkbSelectEvents(display_, XkbUseCoreKbd, kMapChanges, kMapChanges);
        } else {
            xkb_event_base_ = -1;
        }
        gdk_window_add_filter(nullptr, &X11GlobalShortcuts::filter, this);
        watcher_ = std::thread([this] { watch_releases(); });
    }

    ~X11GlobalShortcuts() override {
        unregister_all();
        gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::filter, this);
        if (main_poll_ != 0) g_source_remove(main_poll_);
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        watcher_.join();
        if (deferred_source_ != 0) g_source_remove(deferred_source_);
        if (watch_display_) XCloseDisplay(watch_display_);
        g_object_unref(gdk_display_);
    }

    Result<void> register_hotkey(const Hotkey& hotkey, ShortcutHandler handler) override {
        const auto keycode = keycode_of(display_, hotkey.code);
        if (!keycode) return fail("tecla desconhecida: " + hotkey.code);
        if (*keycode == 0) return fail("a tecla " + hotkey.code + " não existe neste teclado");
        const unsigned modifiers = modifier_mask(hotkey);
        {
            std::lock_guard guard(lock_);
            for (auto& known : grabs_) {
                if (known.hotkey == hotkey) {
                    known.handler = std::move(handler);
                    return {};
                }
            }
        }
        const unsigned num_lock = num_lock_mask(display_);
        if (const int error = grab(*keycode, modifiers, num_lock); error != 0) {
            if (error == BadAccess) return fail("a combinação já está registrada por outro programa");
            return fail("o servidor X recusou o atalho (erro " + std::to_string(error) + ")");
        }
        std::lock_guard guard(lock_);
        grabs_.push_back(Grab{hotkey, *keycode, modifiers, num_lock, std::move(handler)});
        return {};
    }

    void unregister_hotkey(const Hotkey& hotkey) override {
        std::vector<Grab> gone;
        {
            std::lock_guard guard(lock_);
            for (auto it = grabs_.begin(); it != grabs_.end();) {
                if (it->hotkey == hotkey) {
                    gone.push_back(std::move(*it));
                    it = grabs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& grab : gone) ungrab(grab.keycode, grab.modifiers, grab.num_lock);
    }

    void unregister_all() override {
        std::vector<Grab> gone;
        {
            std::lock_guard guard(lock_);
            gone.swap(grabs_);
            if (watch_) watch_->handler = nullptr;
            deferred_press_.reset();
        }
        for (const auto& grab : gone) ungrab(grab.keycode, grab.modifiers, grab.num_lock);
    }

    // The passive grab that a press activates lasts until its main key is
    // up, which is when the watcher reports the release.
    bool wait_until_keys_free(std::chrono::milliseconds timeout) override {
        std::unique_lock guard(lock_);
        return wake_.wait_for(guard, timeout, [this] { return stopping_ || (!watch_ && !deferred_press_); });
    }

    std::uint64_t presses_reported() const override { return presses_.load(); }

    bool shortcut_keys_down(std::span<const std::uint32_t> typed) override {
        std::vector<KeyCode> keys;
        unsigned modifiers = 0;
        {
            std::lock_guard guard(lock_);
            for (const auto& grab : grabs_) {
                keys.push_back(grab.keycode);
                modifiers |= grab.modifiers;
            }
            // Also when its combination was given back or changed meanwhile.
            if (watch_) keys.push_back(watch_->keycode);
        }
        if (keys.empty()) return false;
        if (XModifierKeymap* map = XGetModifierMapping(display_)) {
            for (int modifier = 0; modifier < 8; ++modifier) {
                if ((modifiers & (1u << modifier)) == 0) continue;
                for (int k = 0; k < map->max_keypermod; ++k)
                    if (const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k]) keys.push_back(code);
            }
            XFreeModifiermap(map);
        }
        char down[32] = {};
        XQueryKeymap(display_, down);
        for (const KeyCode code : keys) {
            if (std::find(typed.begin(), typed.end(), code) != typed.end()) continue;
            if ((down[code / 8] & (1 << (code % 8))) != 0) return true;
        }
        return false;
    }

private:
    struct Grab {
        Hotkey hotkey;
        KeyCode keycode = 0;
        unsigned modifiers = 0;
        unsigned num_lock = 0;
        ShortcutHandler handler;
    };

    // The press whose release the watcher waits for, and who hears it: the
    // handler that had the press, even when its combination was replaced
    // meanwhile.
    struct Watch {
        KeyCode keycode = 0;
        ShortcutHandler handler;
        bool press_handled = false;     // its handler has returned
        bool released_on_main = false;  // seen by the main thread: its polling, or a new press
    };

    static bool key_is_down(Display* display, KeyCode keycode) {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    }

    static unsigned modifier_mask(const Hotkey& hotkey) {
        return (hotkey.ctrl ? ControlMask : 0u) | (hotkey.alt ? Mod1Mask : 0u) | (hotkey.shift ? ShiftMask : 0u) |
               (hotkey.win ? Mod4Mask : 0u);
    }

    // The combination with NumLock and CapsLock on or off.
    static std::vector<unsigned> variants(unsigned num_lock) {
        std::vector<unsigned> out{0u, LockMask};
        if (num_lock != 0) {
            out.push_back(num_lock);
            out.push_back(num_lock | LockMask);
        }
        return out;
    }

    // The combination in every lock variant; the X error, 0 when all took.
    // A failed grab leaves none of its variants behind.
    int grab(KeyCode keycode, unsigned modifiers, unsigned num_lock) {
        gdk_x11_display_error_trap_push(gdk_display_);
        for (const unsigned variant : variants(num_lock))
            XGrabKey(display_, keycode, modifiers | variant, root_, False, GrabModeAsync, GrabModeAsync);
        // A combination that another client holds fails with BadAccess, seen
        // only once the server has answered.
        XSync(display_, False);
        const int error = gdk_x11_display_error_trap_pop(gdk_display_);
        if (error != 0) ungrab(keycode, modifiers, num_lock);
        return error;
    }

    // Main thread, after the keyboard's map changed (another layout, another
    // keyboard): a grab stays on its physical key, which a new map may give
    // another key code, and follows NumLock to its new modifier bit.
    void follow_keyboard_map() {
        const unsigned num_lock = num_lock_mask(display_);
        std::vector<std::pair<Hotkey, KeyCode>> moved;
        {
            std::lock_guard guard(lock_);
            for (const auto& known : grabs_) moved.emplace_back(known.hotkey, 0);
        }
        for (auto& [hotkey, keycode] : moved) keycode = keycode_of(display_, hotkey.code).value_or(0);
        for (const auto& [hotkey, keycode] : moved) {
            std::unique_lock guard(lock_);
            const auto known = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
            if (known == grabs_.end() || (known->keycode == keycode && known->num_lock == num_lock)) continue;
            const Grab old = {known->hotkey, known->keycode, known->modifiers, known->num_lock, {}};
            known->keycode = keycode;
            known->num_lock = num_lock;
            guard.unlock();
            ungrab(old.keycode, old.modifiers, old.num_lock);
            if (keycode == 0) {
                log_line("aviso: o teclado novo não tem a tecla " + hotkey.code + " do atalho global");
            } else if (const int error = grab(keycode, old.modifiers, num_lock); error != 0) {
                log_line("aviso: o atalho global não pôde seguir a troca do teclado (erro " + std::to_string(error) +
                         ")");
            }
        }
    }

    void ungrab(KeyCode keycode, unsigned modifiers, unsigned num_lock) {
        gdk_x11_display_error_trap_push(gdk_display_);
        for (const unsigned variant : variants(num_lock)) XUngrabKey(display_, keycode, modifiers | variant, root_);
        XSync(display_, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    }

    // Main thread, for every event of GDK's connection.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11GlobalShortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type == self->xkb_event_base_ && self->xkb_event_base_ >= 0) {
            const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(event);
            if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify) self->follow_keyboard_map();
            return GDK_FILTER_CONTINUE;
        }
        if (event->type == MappingNotify) {
            self->follow_keyboard_map();
            return GDK_FILTER_CONTINUE;
        }
        if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
        if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
        return self->on_key(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

    bool on_key(const XKeyEvent& key) {
        ShortcutHandler handler;
        {
            std::lock_guard guard(lock_);
            // The release of the pressed key is seen here only to know its
            // repeats; reporting it is the watcher's.
            if (key.type == KeyRelease && key.keycode == held_.keycode) {
                held_.down = false;
                held_.release = key.time;
                return true;
            }
            const Grab* match = nullptr;
            for (const auto& grab : grabs_) {
                const unsigned state = key.state & ~(LockMask | grab.num_lock);
                if (grab.keycode == key.keycode && (state & 0xFF) == grab.modifiers) match = &grab;
            }
            if (!match) return false;
            if (key.type != KeyPress) return true;
            const KeyPressKind kind = classify_key_press(held_, key.keycode, key.time);
            held_.keycode = key.keycode;
            held_.down = true;
            // A repeat handled late, after the watcher already saw the key
            // up, is still a repeat: the stream has not shown its release.
            if (kind == KeyPressKind::repeat) return true;
            held_.release.reset();
            if (deferred_press_) return true;
            if (watch_) {
                // Pressed again before the watcher looked: the stream has
                // shown the key's release, so that hold is over. This press
                // is reported once that release has been.
                if (watch_->keycode != key.keycode) return true;
                watch_->released_on_main = true;
                deferred_press_ = Watch{match->keycode, match->handler};
                wake_.notify_all();
                return true;
            }
            watch_ = Watch{match->keycode, match->handler};
            ++presses_;
            handler = match->handler;
        }
        wake_.notify_all();
        report_press(handler);
        return true;
    }

    // Main thread, with a new watch set: reports its press to `handler`.
    void report_press(const ShortcutHandler& handler) {
        if (!watch_display_ && main_poll_ == 0)
            main_poll_ = g_timeout_add(static_cast<guint>(kReleasePoll.count()), &X11GlobalShortcuts::poll_on_main, this);
        if (handler) handler(ShortcutState::pressed);
        {
            std::lock_guard guard(lock_);
            if (watch_) watch_->press_handled = true;
        }
        wake_.notify_all();
    }

    // Main thread, once the watcher has reported the release before it: the
    // press that came too soon after that release becomes the watch.
    static gboolean report_deferred_press(gpointer data) {
        auto* self = static_cast<X11GlobalShortcuts*>(data);
        ShortcutHandler handler;
        {
            std::lock_guard guard(self->lock_);
            self->deferred_source_ = 0;
            if (self->stopping_ || self->watch_ || !self->deferred_press_) return G_SOURCE_REMOVE;
            self->watch_ = std::move(self->deferred_press_);
            self->deferred_press_.reset();
            ++self->presses_;
            handler = self->watch_->handler;
        }
        self->wake_.notify_all();
        self->report_press(handler);
        return G_SOURCE_REMOVE;
    }

    // Main thread, without a watcher connection: polls the keyboard through
    // GDK's connection while a press is out and hands its release to the
    // watcher, which reports it as it would its own.
    static gboolean poll_on_main(gpointer data) {
        auto* self = static_cast<X11GlobalShortcuts*>(data);
        std::unique_lock guard(self->lock_);
        if (!self->watch_ || self->stopping_) {
            self->main_poll_ = 0;
            return G_SOURCE_REMOVE;
        }
        const KeyCode keycode = self->watch_->keycode;
        guard.unlock();
        if (key_is_down(self->display_, keycode)) return G_SOURCE_CONTINUE;
        guard.lock();
        self->main_poll_ = 0;
        if (self->watch_) self->watch_->released_on_main = true;
        guard.unlock();
        self->wake_.notify_all();
        return G_SOURCE_REMOVE;
    }

    // The watching thread: polls the keyboard while a press is out, and
    // reports the release of its main key. Modifiers alone do not count.
    void watch_releases() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || watch_; });
            if (stopping_) return;
            const KeyCode keycode = watch_->keycode;
            if (watch_display_) {
                guard.unlock();
                bool up = false;
                while (!up) {
                    std::this_thread::sleep_for(kReleasePoll);
                    up = !key_is_down(watch_display_, keycode);
                    std::lock_guard check(lock_);
                    if (stopping_) return;
                    up = up || watch_->released_on_main;
                }
                guard.lock();
            } else {
                wake_.wait(guard, [this] { return stopping_ || watch_->released_on_main; });
                if (stopping_) return;
            }
            // A tap may be over before a busy main loop has handled its
            // press: its release must not overtake it.
            wake_.wait(guard, [this] { return stopping_ || watch_->press_handled; });
            if (stopping_) return;
            ShortcutHandler handler = std::move(watch_->handler);
            watch_.reset();
            wake_.notify_all();  // the keyboard is free again
            if (handler) {  // else every combination was given back meanwhile
                guard.unlock();
                handler(ShortcutState::released);
                guard.lock();
            }
            if (deferred_press_ && deferred_source_ == 0 && !stopping_)
                deferred_source_ = g_idle_add(&X11GlobalShortcuts::report_deferred_press, this);
        }
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    Window root_;
    int xkb_event_base_ = -1;
    Display* watch_display_ = nullptr;
    guint main_poll_ = 0;  // the main loop's polling, only without watch_display_

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Grab> grabs_;
    std::optional<Watch> watch_;
    // A press that came before the watcher had seen the watched key up, kept
    // until that release is reported; and the main loop's source that
    // reports it then.
    std::optional<Watch> deferred_press_;
    guint deferred_source_ = 0;
    HeldKey held_;  // the main thread's, under the lock with the rest
    std::atomic<std::uint64_t> presses_{0};
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts(const std::string& watcher_display) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::make_unique<UnavailableGlobalShortcuts>();
    return std::make_unique<X11GlobalShortcuts>(display, watcher_display);
}

}  // namespace murenta
