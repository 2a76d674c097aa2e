#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_desktop.h"

namespace murenta {
namespace {

std::string handle_text(WindowHandle window) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(window));
    return buffer;
}

// Every X call goes through GDK's connection on the main thread, inside
// GDK's error trap: a window that vanished is an answer here, not a crash.
class X11WindowSystem final : public WindowSystem {
public:
    explicit X11WindowSystem(GdkDisplay* display)
        : gdk_display_(GDK_DISPLAY(g_object_ref(display))),
          display_(gdk_x11_display_get_xdisplay(display)),
          root_(DefaultRootWindow(display_)),
          main_thread_(std::this_thread::get_id()) {}
    ~X11WindowSystem() override {
        // Unless a layout loaded since has put a key of its own there.
        if (bound_v_ != 0 && XkbKeycodeToKeysym(display_, bound_v_, 0, 0) == XK_v) {
            KeySym nothing = NoSymbol;
            gdk_x11_display_error_trap_push(gdk_display_);
            XChangeKeyboardMapping(display_, bound_v_, 1, &nothing, 1);
            XSync(display_, False);
            gdk_x11_display_error_trap_pop_ignored(gdk_display_);
        }
        g_object_unref(gdk_display_);
    }

    WindowHandle foreground_window() override {
        return on_main([this] { return trapped([this] { return focused_top_level(); }); });
    }

    WindowHandle top_level_of(WindowHandle window) override {
        return on_main([this, window] { return trapped([this, window] { return client_of(window); }); });
    }

    Result<void> activate(WindowHandle window) override {
        return on_main([this, window]() -> Result<void> {
            if (!exists(window)) return fail("a janela " + handle_text(window) + " não existe mais");
            gdk_x11_display_error_trap_push(gdk_display_);
            if (window_manager_present()) {
                XEvent message{};
                message.xclient.type = ClientMessage;
                message.xclient.window = window;
                message.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
                message.xclient.format = 32;
                message.xclient.data.l[0] = 2;  // a request from a pager: honoured without a user time
                message.xclient.data.l[1] = CurrentTime;
                XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
            } else {
                XRaiseWindow(display_, window);
                XSetInputFocus(display_, window, RevertToParent, CurrentTime);
            }
            XSync(display_, False);
            const int error = gdk_x11_display_error_trap_pop(gdk_display_);
            if (error != 0) return fail("a janela " + handle_text(window) + " não pôde ser ativada");
            return {};
        });
    }

    Result<PasteSent> send_paste(WindowHandle target, const KeysFree& keys_free) override {
        return on_main([this, target, &keys_free]() -> Result<PasteSent> {
            int event_base = 0, error_base = 0, major = 0, minor = 0;
            if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor))
                return fail("falha ao inicializar XTest: o servidor X não tem a extensão XTEST");
            const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
            gdk_x11_display_error_trap_push(gdk_display_);
            const std::optional<LetterKey> v = letter_v_key();
            XSync(display_, False);
            gdk_x11_display_error_trap_pop_ignored(gdk_display_);
            if (control == 0 || !v) return fail("o teclado atual não tem as teclas Ctrl e V");
            // Other clients' keys (another program's simulated ones among
            // them) wait while the keys are checked and typed, so none comes
            // between a check and the key it allows, and no window goes
            // between the look at the target and the keys.
            gdk_x11_display_error_trap_push(gdk_display_);
            XGrabServer(display_);
            const std::uint32_t holding_control[] = {control};
            PasteSent sent = PasteSent::held_back;
            if (!exists(target)) {
                sent = PasteSent::target_gone;
            } else if (!keys_free({})) {
                sent = PasteSent::held_back;
            } else if (!focus_inside(target)) {
                sent = PasteSent::focus_elsewhere;
            } else if (keyboard_grabbed_by_other()) {
                sent = PasteSent::keyboard_taken;
            } else {
                const std::vector<KeyCode> let_go = release_held_modifiers();
                if (v->lock_group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(v->group));
                XTestFakeKeyEvent(display_, control, True, CurrentTime);
                if (keys_free(holding_control)) {
                    XTestFakeKeyEvent(display_, v->code, True, CurrentTime);
                    XTestFakeKeyEvent(display_, v->code, False, CurrentTime);
                    sent = PasteSent::whole;
                }
                XTestFakeKeyEvent(display_, control, False, CurrentTime);
                // Each key event carries the group it was typed in, so the
                // user's group can come back at once.
                if (v->lock_group) XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(v->restored_group));
                // Still inside the grab: no key of another client finds them up.
                for (const KeyCode code : let_go) XTestFakeKeyEvent(display_, code, True, CurrentTime);
            }
            XUngrabServer(display_);
            XSync(display_, False);
            const int error = gdk_x11_display_error_trap_pop(gdk_display_);
            if (error != 0) return fail("o servidor X recusou as teclas simuladas (erro " + std::to_string(error) + ")");
            return sent;
        });
    }

    bool reader_is(WindowHandle reader, WindowHandle target) override {
        if (reader == 0 || target == 0) return false;
        return on_main([this, reader, target] {
            if (same_client(reader, target)) return true;
            const WindowHandle top = trapped([this, target] { return client_of(target); });
            return top != 0 && trapped([this, reader] { return client_of(reader); }) == top;
        });
    }

private:
    // Windows made by one client share the bits above the server's resource
    // mask; the root and the server's own windows belong to no client.
    // The mask is the server's, the same for every client; Xlib keeps its
    // copy private, so a connection of our own reads it once.
    bool same_client(WindowHandle a, WindowHandle b) {
        if (!resource_mask_) {
            resource_mask_ = 0;
            xcb_connection_t* connection = xcb_connect(DisplayString(display_), nullptr);
            if (!xcb_connection_has_error(connection))
                if (const xcb_setup_t* setup = xcb_get_setup(connection)) resource_mask_ = setup->resource_id_mask;
            xcb_disconnect(connection);
        }
        if (*resource_mask_ == 0) return false;
        const WindowHandle client_bits = ~static_cast<WindowHandle>(*resource_mask_) & 0xffffffffu;
        return (a & client_bits) != 0 && (a & client_bits) == (b & client_bits);
    }

    // Main thread, inside an error trap and the server grab. Whether the
    // keyboard focus is in `target`'s top-level window (a focus that
    // follows the pointer: the window under it).
    bool focus_inside(WindowHandle target) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None) return false;
        if (focus == PointerRoot) {
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(display_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0)
                return false;
            focus = child;
        }
        const WindowHandle top = client_of(target);
        return top != 0 && client_of(focus) == top;
    }

    // Main thread, inside the server grab. X tells no one whether another
    // client holds the keyboard, but a grab of our own is refused while it
    // does; ours goes again at once (nothing comes in between: the server
    // hears no other client meanwhile).
    bool keyboard_grabbed_by_other() {
        const int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) {
            XUngrabKeyboard(display_, CurrentTime);
            return false;
        }
        return status == AlreadyGrabbed || status == GrabFrozen;
    }

    // The key that types "v", and the group it types it in.
    struct LetterKey {
        KeyCode code = 0;
        bool lock_group = false;
        int group = 0;
        int restored_group = 0;
    };

    // The group a key shows in `group`, by the key's rule for groups it lacks.
    static int effective_group(XkbDescPtr keyboard, KeyCode code, int group) {
        const int count = XkbKeyNumGroups(keyboard, code);
        if (count == 0 || group < count) return group;
        const unsigned char info = XkbKeyGroupInfo(keyboard, code);
        switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
            return count - 1;
        case XkbRedirectIntoRange: {
            const int target = XkbOutOfRangeGroupNumber(info);
            return target < count ? target : 0;
        }
        default:
            return group % count;
        }
    }

    static KeyCode key_with_v(XkbDescPtr keyboard, int group) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            const auto key = static_cast<KeyCode>(code);
            if (XkbKeyNumGroups(keyboard, key) == 0) continue;
            if (XkbKeySymEntry(keyboard, key, 0, effective_group(keyboard, key, group)) == XK_v) return key;
        }
        return 0;
    }

    // Main thread, inside an error trap. Finds "v" as applications find a
    // shortcut's letter: in the active group, else in another group of the
    // layout (locked while the keys are sent, as when the user switches to
    // it). A layout without Latin letters (Cyrillic or Greek alone) gets "v"
    // on a keycode that no key of the keyboard uses, kept until we close.
    std::optional<LetterKey> letter_v_key() {
        XkbStateRec state{};
        XkbDescPtr keyboard = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!keyboard || XkbGetState(display_, XkbUseCoreKbd, &state) != Success) {
            if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
            const KeyCode code = XKeysymToKeycode(display_, XK_v);
            return code != 0 ? std::optional<LetterKey>(LetterKey{code}) : std::nullopt;
        }
        std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> owned(
            keyboard, [](XkbDescPtr map) { XkbFreeKeyboard(map, 0, True); });
        if (const KeyCode code = key_with_v(keyboard, state.group)) return LetterKey{code};
        int groups = 1;
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
            groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(keyboard, code)));
        for (int group = 0; group < groups; ++group) {
            if (group == state.group) continue;
            if (const KeyCode code = key_with_v(keyboard, group))
                return LetterKey{code, true, group, state.locked_group};
        }
        XModifierKeymap* modifiers = XGetModifierMapping(display_);
        auto is_modifier = [modifiers](int code) {
            if (!modifiers) return false;
            for (int i = 0; i < 8 * modifiers->max_keypermod; ++i)
                if (modifiers->modifiermap[i] == code) return true;
            return false;
        };
        std::optional<LetterKey> found;
        for (int code = keyboard->max_key_code; code >= keyboard->min_key_code && !found; --code) {
            if (XkbKeyNumGroups(keyboard, code) != 0 || is_modifier(code)) continue;
            KeySym letters[2] = {XK_v, XK_V};
            XChangeKeyboardMapping(display_, code, 2, letters, 1);
            bound_v_ = static_cast<KeyCode>(code);
            found = LetterKey{bound_v_};
        }
        if (modifiers) XFreeModifiermap(modifiers);
        return found;
    }

    template <typename Task>
    auto on_main(Task task) -> decltype(task()) {
        using Value = decltype(task());
        if (std::this_thread::get_id() == main_thread_) return task();
        struct Call {
            Task task;
            std::promise<Value> answer;
        };
        auto call = std::make_unique<Call>(Call{std::move(task), {}});
        auto answer = call->answer.get_future();
        // The callback takes the call over and frees it when it has run.
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                std::unique_ptr<Call> owned(static_cast<Call*>(data));
                owned->answer.set_value(owned->task());
                return G_SOURCE_REMOVE;
            },
            call.release());
        return answer.get();
    }

    template <typename Task>
    WindowHandle trapped(Task task) {
        gdk_x11_display_error_trap_push(gdk_display_);
        const WindowHandle value = task();
        XSync(display_, False);
        return gdk_x11_display_error_trap_pop(gdk_display_) == 0 ? value : 0;
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // A window property of 32-bit items: its first item, or 0.
    unsigned long first_item(Window window, Atom property, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && actual == type && format == 32 && count >= 1)
            value = reinterpret_cast<unsigned long*>(data)[0];
        if (data) XFree(data);
        return value;
    }

    bool has_property(Window window, Atom property) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display_, window, property, 0, 0, False, AnyPropertyType, &actual,
                                              &format, &count, &after, &data) == Success &&
                           actual != None;
        if (data) XFree(data);
        return found;
    }

    // An EWMH window manager names a check window that names itself.
    bool window_manager_present() {
        const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
        const Window wm = first_item(root_, check, XA_WINDOW);
        if (wm == 0) return false;
        gdk_x11_display_error_trap_push(gdk_display_);
        const Window confirmed = first_item(wm, check, XA_WINDOW);
        XSync(display_, False);
        return gdk_x11_display_error_trap_pop(gdk_display_) == 0 && confirmed == wm;
    }

    // The application's own top-level window that holds `window`: the one
    // with WM_STATE when a window manager framed it, else the child of the
    // root. 0 for the root or a window that does not exist.
    WindowHandle client_of(WindowHandle window) {
        if (window == 0 || window == root_) return 0;
        const Atom wm_state = atom("WM_STATE");
        Window current = window;
        Window child_of_root = 0;
        for (int depth = 0; depth < 64; ++depth) {
            if (has_property(current, wm_state)) return current;
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display_, current, &root, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root_ || parent == 0) {
                child_of_root = current;
                break;
            }
            current = parent;
        }
        if (child_of_root == 0) return 0;
        // A frame of a window manager that sets no WM_STATE on the way up:
        // its client is the first descendant that has one.
        return client_below(child_of_root, wm_state, 4).value_or(child_of_root);
    }

    std::optional<Window> client_below(Window window, Atom wm_state, int depth) {
        if (depth == 0) return std::nullopt;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i)
            if (has_property(children[i], wm_state)) found = children[i];
        for (unsigned i = 0; i < count && !found; ++i) found = client_below(children[i], wm_state, depth - 1);
        if (children) XFree(children);
        return found;
    }

    WindowHandle focused_top_level() {
        if (window_manager_present()) return first_item(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None) return 0;
        if (focus == PointerRoot) {
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (!XQueryPointer(display_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == 0) return 0;
            focus = child;
        }
        return client_of(focus);
    }

    static bool is_down(const char (&keys)[32], KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; }

    // Main thread. Whether `window` exists; no error escapes to the caller's trap.
    bool exists(WindowHandle window) {
        if (window == 0) return false;
        gdk_x11_display_error_trap_push(gdk_display_);
        XWindowAttributes attributes{};
        const bool found = XGetWindowAttributes(display_, window, &attributes) != 0;
        return gdk_x11_display_error_trap_pop(gdk_display_) == 0 && found;
    }

    // Main thread. The keys whose first action locks (Caps Lock, Num Lock):
    // their lock is in the state whether they are held or not, and one
    // pressed again would turn its lock over.
    std::vector<bool> locking_keys() {
        std::vector<bool> locking(256, false);
        XkbDescPtr keyboard = XkbGetMap(display_, XkbKeyActionsMask, XkbUseCoreKbd);
        if (!keyboard) return locking;
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            const XkbAction* action = XkbKeyAction(keyboard, code, 0);
            locking[static_cast<std::size_t>(code)] =
                action && (action->type == XkbSA_LockMods || action->type == XkbSA_LockGroup ||
                           action->type == XkbSA_ISOLock);
        }
        XkbFreeKeyboard(keyboard, 0, True);
        return locking;
    }

    // The user may still hold a modifier (none of the shortcut's: those hold
    // the paste back): a paste with Shift down would be Ctrl+Shift+V. Lets
    // them go and returns those that did go up, to be pressed again after
    // the paste. Only keys held through the simulated keyboard go up: the
    // server drops its release of a key that a real keyboard holds, and a
    // press of that key would stay down on the simulated keyboard after the
    // user lets go.
    std::vector<KeyCode> release_held_modifiers() {
        char before[32] = {};
        XQueryKeymap(display_, before);
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (!map) return {};
        const std::vector<bool> locking = locking_keys();
        std::vector<KeyCode> let_go;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[i];
            if (code == 0 || !is_down(before, code) || locking[code] ||
                std::find(let_go.begin(), let_go.end(), code) != let_go.end())
                continue;
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
            let_go.push_back(code);
        }
        XFreeModifiermap(map);
        char after[32] = {};
        XQueryKeymap(display_, after);
        std::erase_if(let_go, [&](KeyCode code) { return is_down(after, code); });
        return let_go;
    }

    GdkDisplay* gdk_display_;
    Display* display_;
    Window root_;
    std::thread::id main_thread_;
    KeyCode bound_v_ = 0;  // the spare keycode given "v", given back at close
    std::optional<std::uint32_t> resource_mask_;  // main thread; 0 when it could not be read
};

// What the clipboard's callbacks share with GtkClipboard: they may run after
// it is gone (GTK keeps serving until another owner comes).
struct FetchCount {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t offer = 0;  // the set_text being served
    std::vector<WindowHandle> readers;  // of its fetches, in order; 0 for one not known
    bool lost = false;  // the offer was replaced
};

struct Offer {
    std::string text;
    std::uint64_t number = 0;
    std::shared_ptr<FetchCount> count;
};

class GtkClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view utf8_text) override {
        ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("área de transferência indisponível");
        auto offer = std::make_unique<Offer>();
        offer->text = std::string(utf8_text);
        offer->count = count_;
        {
            std::lock_guard guard(count_->lock);
            offer->number = ++count_->offer;  // the previous offer's clearing is then no news
            count_->readers.clear();
            count_->lost = false;
        }
        count_->changed.notify_all();
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint entry_count = 0;
        GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &entry_count);
        gtk_target_list_unref(list);
        // GTK answers every request from the offer, counted, while we own
        // the CLIPBOARD selection; it frees the offer when that ends.
        const gboolean owned = gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(entry_count),
                                                           &GtkClipboard::serve, &GtkClipboard::clear, offer.get());
        gtk_target_table_free(entries, entry_count);
        if (!owned) return fail("a área de transferência não aceitou o texto");
        offer.release();
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return {};
    }

    std::uint64_t fetches() const override {
        std::lock_guard guard(count_->lock);
        return count_->readers.size();
    }

    FetchSeen wait_for_fetch(std::uint64_t seen, std::chrono::milliseconds timeout) override {
        std::unique_lock guard(count_->lock);
        const std::uint64_t offer = count_->offer;
        count_->changed.wait_for(guard, timeout, [&] {
            return count_->offer != offer || count_->lost || count_->readers.size() > seen;
        });
        if (count_->offer != offer) return {Fetch::taken};
        // A fetch served before the clipboard went still tells who read it.
        if (count_->readers.size() > seen) return {Fetch::fetched, count_->readers[seen]};
        return {count_->lost ? Fetch::taken : Fetch::unread};
    }

private:
    static void serve(::GtkClipboard*, GtkSelectionData* data, guint, gpointer user_data) {
        auto* offer = static_cast<Offer*>(user_data);
        gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
        const WindowHandle reader = requestor();
        {
            std::lock_guard guard(offer->count->lock);
            if (offer->count->offer == offer->number) offer->count->readers.push_back(reader);
        }
        offer->count->changed.notify_all();
    }

    // GTK serves a request while it handles the request's event: the window
    // that asked is that event's.
    static WindowHandle requestor() {
        GdkEvent* event = gtk_get_current_event();
        if (!event) return 0;
        WindowHandle window = 0;
        if (gdk_event_get_event_type(event) == GDK_SELECTION_REQUEST && event->selection.requestor &&
            GDK_IS_X11_WINDOW(event->selection.requestor))
            window = gdk_x11_window_get_xid(event->selection.requestor);
        gdk_event_free(event);
        return window;
    }

    static void clear(::GtkClipboard*, gpointer user_data) {
        std::unique_ptr<Offer> offer(static_cast<Offer*>(user_data));
        {
            std::lock_guard guard(offer->count->lock);
            if (offer->count->offer == offer->number) offer->count->lost = true;
        }
        offer->count->changed.notify_all();
    }

    std::shared_ptr<FetchCount> count_ = std::make_shared<FetchCount>();
};

}  // namespace

std::unique_ptr<WindowSystem> make_x11_window_system() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::make_unique<UnavailableWindowSystem>();
    return std::make_unique<X11WindowSystem>(display);
}

std::unique_ptr<Clipboard> make_gtk_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::make_unique<UnavailableClipboard>();
    return std::make_unique<GtkClipboard>();
}

}  // namespace murenta
