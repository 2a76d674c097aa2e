// Telling the user on the screen why the program is ending, when it ends
// before it could show anything of its own (a start that fails). Real back
// end: a GTK window (linux/gtk_fatal_dialog.h); NullFatalDialog below where
// there is no desktop.
#pragma once

#include <string>

namespace murenta {

// What the dialog shows, in the user's language: a window title, one line in
// bold, and a text whose line breaks are kept; one button closes it. Bytes
// that are not UTF-8 (a path may hold them) are shown as U+FFFD.
struct FatalDialogText {
    std::string title;
    std::string headline;
    std::string body;
    std::string close_label;
};

class FatalDialog {
public:
    virtual ~FatalDialog() = default;

    // Main thread, with no event loop of the program running. Shows `text`
    // and blocks until the user closes the dialog (its button, the Escape
    // key or the window's close button). Returns false at once, showing
    // nothing, when no display can be opened.
    virtual bool show_and_wait(const FatalDialogText& text) = 0;
};

// Shows nothing: for runs without a desktop.
class NullFatalDialog final : public FatalDialog {
public:
    bool show_and_wait(const FatalDialogText&) override { return false; }
};

}  // namespace murenta
