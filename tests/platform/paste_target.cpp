// A small X client for the paste tests: takes the focus, and on Ctrl+V asks
// for the CLIPBOARD as UTF-8 and prints what it got, hex-encoded:
//   ready 0x<window>
//   got <hex> | got none
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(display, root, 100, 100, 240, 120, 0, 0, 0xffffff);
    XStoreName(display, window, "paste-target");
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display, window);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom into = XInternAtom(display, "PASTE_TARGET_DATA", False);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            std::printf("ready 0x%lx\n", window);
            std::fflush(stdout);
        } else if (event.type == KeyPress) {
            // As applications read a key: in the group the event was typed in.
            KeySym keysym = NoSymbol;
            char ignored[8];
            XLookupString(&event.xkey, ignored, sizeof ignored, &keysym, nullptr);
            if (keysym == XK_v && (event.xkey.state & ControlMask))
                XConvertSelection(display, clipboard, utf8, into, window, event.xkey.time);
        } else if (event.type == SelectionNotify) {
            if (event.xselection.property == None) {
                std::printf("got none\n");
            } else {
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data);
                std::printf("got ");
                for (unsigned long i = 0; i < count; ++i) std::printf("%02x", data[i]);
                std::printf("\n");
                if (data) XFree(data);
            }
            std::fflush(stdout);
        }
    }
}
