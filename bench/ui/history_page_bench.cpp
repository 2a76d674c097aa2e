// Time for the real program's history page to show 10,000 entries in
// WebKitGTK: from the click on "Histórico" in the sidebar to the first frame
// with the list drawn. Needs a display (run it under Xvfb with a window
// manager, as scripts/test does). Prints its figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/db.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/x_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murenta::testing::Capture;

namespace {

constexpr int entries = 10000;

bool amber(std::uint32_t rgb) {
    const int r = static_cast<int>(rgb >> 16 & 0xff), g = static_cast<int>(rgb >> 8 & 0xff),
              b = static_cast<int>(rgb & 0xff);
    return r > 220 && g > 150 && g < 210 && b < 80;
}

// The first card's filled star (the newest entry is a favourite).
bool list_drawn(const Capture& c) {
    int n = 0;
    for (int y = 60; y < 110 && y < c.height; ++y)
        for (int x = 240; x < 290 && x < c.width; ++x) n += amber(c.at(x, y));
    return n > 20;
}

bool sidebar_drawn(const Capture& c) {
    if (c.width < 60) return false;
    const auto rgb = c.at(36, 40);
    return (rgb >> 16 & 0xff) < 130 && (rgb & 0xff) > 210;
}

}  // namespace

int main() {
    murenta::testing::TempDir home;
    const fs::path data = home.path() / "data" / "com.murenta.app";
    {
        auto db = murenta::Db::open(data);
        if (!db) {
            std::fprintf(stderr, "db: %s\n", db.error().c_str());
            return 1;
        }
        for (int i = 0; i < entries; ++i) {
            std::string text = "Ditado número " + std::to_string(i) + ": reunião com a equipe às dez, depois revisar o relatório.";
            auto id = db->insert_transcription(text, 3.5f, "pt", "base-q5_1");
            if (id && i == entries - 1) (void)db->set_favorite(*id, true);
        }
    }
    std::ofstream(data / "settings.json") << R"({"onboardingDone": true})";

    murenta::testing::XDisplay x;
    if (!x.ok()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    murenta::testing::ChildProcess program({MURENTA_BINARY},
                                           {{"HOME", home.path().string()},
                                            {"XDG_DATA_HOME", (home.path() / "data").string()},
                                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                            {"XDG_CACHE_HOME", (home.path() / "cache").string()}});
    const auto window = x.wait_for_window(program.pid(), "Murenta", 20s);
    if (!window) {
        std::fprintf(stderr, "no main window\n%s", program.standard_error().c_str());
        return 1;
    }
    for (int i = 0; i < 200 && !sidebar_drawn(x.capture(window)); ++i) std::this_thread::sleep_for(100ms);
    // The store fetches the whole history at start; let that finish first.
    std::this_thread::sleep_for(3s);

    const auto start = std::chrono::steady_clock::now();
    x.click(window, 80, 174);  // "Histórico"
    Capture shot;
    bool drawn = false;
    for (int i = 0; i < 3000 && !drawn; ++i) {
        shot = x.capture(window);
        drawn = list_drawn(shot);
    }
    const auto shown = std::chrono::steady_clock::now();
    if (!drawn) {
        std::fprintf(stderr, "the list never showed\n");
        shot.save_png(murenta::testing::shots_dir() / "bench-history.png");
        return 1;
    }
    shot.save_png(murenta::testing::shots_dir() / "bench-history.png");
    std::printf("history page, %d entries: shown %.0f ms after the click\n", entries,
                std::chrono::duration<double, std::milli>(shown - start).count());
    program.terminate();
    return 0;
}
