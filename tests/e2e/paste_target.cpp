// A small X client that stands for the user's editor: it takes the focus and,
// on every Ctrl+V, asks for the CLIPBOARD as UTF-8 text and prints it.
//
// Standard output, one line each:
//   ready 0x<window>
//   focus in | focus out
//   paste <CLOCK_MONOTONIC ms> <text as a JSON string>
//
// With an argument N, it asks for the CLIPBOARD N ms after the Ctrl+V, as a
// busy application would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// CLOCK_MONOTONIC does not jump when the wall clock is set, and processes on the same machine
// share it, so a reader of the output can compare this time with its own reading. Whole division
// drops what is below a millisecond: 12 s and 345678901 ns give 12345.
long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument, or with one that does not start with a number, the delay is 0.
    const long read_delay_ms = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    std::setlocale(LC_ALL, "C.UTF-8");  // so that the pasted text is drawn as UTF-8
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "paste target: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 650, 500, 160, 1,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, "Editor de teste");
    // StructureNotifyMask is what brings the MapNotify that the ready line waits for.
    XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask | ExposureMask);
    Atom wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager asks for the close through a ClientMessage
    // instead of cutting the connection.
    XSetWMProtocols(display, window, &wm_delete, 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, window, &hints);
    XMapRaised(display, window);

    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // The property on this window where the clipboard's owner leaves the converted text.
    const Atom into = XInternAtom(display, "PASTE_TARGET_TEXT", False);
    std::string shown = "(vazio)";
    char** missing = nullptr;
    int missing_count = 0;
    char* fallback = nullptr;
    // The font set can be null when no font fits; Expose then falls back to XDrawString.
    XFontSet fonts = XCreateFontSet(display, "-*-*-medium-r-normal--18-*-*-*-*-*-*-*,-*-*-*-*-*--*-*-*-*-*-*-*-*",
                                    &missing, &missing_count, &fallback);
    if (missing) XFreeStringList(missing);

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            // X refuses the focus to a window that is not viewable, so the request waits for the
            // mapping. The ready line does not mean the focus has arrived: the focus in line tells
            // that.
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            std::printf("ready 0x%lx\n", window);
            // Standard output into a pipe is buffered in blocks; without the flush a waiting
            // reader would not see the line.
            std::fflush(stdout);
            break;
        case FocusIn:
            std::printf("focus in\n");
            std::fflush(stdout);
            break;
        case FocusOut:
            std::printf("focus out\n");
            std::fflush(stdout);
            break;
        case Expose: {
            GC gc = DefaultGC(display, screen);
            XClearWindow(display, window);
            if (fonts)
                Xutf8DrawString(display, window, fonts, gc, 10, 30, shown.c_str(), static_cast<int>(shown.size()));
            else
                XDrawString(display, window, gc, 10, 30, shown.c_str(), static_cast<int>(shown.size()));
            break;
        }
        case KeyPress: {
            // As applications read a key: in the group it was typed in.
            KeySym key = NoSymbol;
            char ignored[8];
            XLookupString(&event.xkey, ignored, sizeof ignored, &key, nullptr);
            // XK_V covers Ctrl+V with Shift or Caps Lock on.
            if ((key == XK_v || key == XK_V) && (event.xkey.state & ControlMask)) {
                if (read_delay_ms > 0) usleep(static_cast<useconds_t>(read_delay_ms) * 1000);
                // This only asks: the text arrives later as a SelectionNotify.
                XConvertSelection(display, clipboard, utf8, into, window, event.xkey.time);
            }
            break;
        }
        case SelectionNotify: {
            const long long at = monotonic_ms();
            std::string text;
            // None means that nobody owns the clipboard or that the owner gave no UTF-8 text; the
            // paste is then reported as "".
            if (event.xselection.property != None) {
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                // The length counts 32-bit units, so up to 4 MiB are read. True deletes the
                // property once it has been read to its end.
                if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                       &count, &after, &data) == Success &&
                    data) {
                    text.assign(reinterpret_cast<char*>(data), count);
                    XFree(data);
                }
            }
            std::printf("paste %lld %s\n", at, json_text(text).c_str());
            std::fflush(stdout);
            shown = text;
            // Zero width and height reach to the window's edges, and True makes an Expose event,
            // whose case draws the new text.
            XClearArea(display, window, 0, 0, 0, 0, True);
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == wm_delete) {
                if (fonts) XFreeFontSet(display, fonts);
                XCloseDisplay(display);
                return 0;
            }
            break;
        default:
            break;
        }
    }
}
