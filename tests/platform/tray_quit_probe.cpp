// A tiny program with the program's tray and nothing else, for the test that
// quitting from the menu ends the process with code 0. It stops by itself
// after a minute (stretched by the tests' patience), with code 4, should the
// test never click.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/tray.h"
#include "platform/icons.h"
#include "platform/linux/sni_tray.h"
#include "support/patience.h"

int main() {
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                   g_main_loop_unref);
    int exit_code = 4;
    const auto guard = static_cast<guint>(murenta::testing::patient(std::chrono::seconds(60)).count());
    g_timeout_add(guard, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop.get());

    auto host = murenta::make_sni_tray_host();
    murenta::TrayActions actions;
    actions.exit_program = [&](int code) {
        exit_code = code;
        g_main_loop_quit(loop.get());
    };
    if (auto built = murenta::build_tray(*host, murenta::tray_icon_png(), actions); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 3;
    }
    g_main_loop_run(loop.get());
    return exit_code;
}
