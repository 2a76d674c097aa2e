/*
 * Assembles the fixed configuration in one pass and returns it by value. The main window is built
 * to show at once and take the focus; the overlay starts hidden, without focus, and floats above
 * other windows. Both load the same page, so the label is what tells them apart.
 */
#include "app/app_config.h"

#include "platform/icons.h"

namespace murenta {

std::string SemanticVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

ApplicationConfig generated_config() {
    ApplicationConfig config;
    config.product_name = "Murenta";
    // Kept in step by hand with the SemanticVersion in the package below, whose text() also gives
    // "0.1.0"; change both together.
    config.version = "0.1.0";
    config.identifier = app_identifier;

    WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Murenta";
    main.width = 750;
    main.height = 550;
    main.center = true;
    main.resizable = false;
    main.maximizable = true;
    main.focus = true;
    main.visible = true;
    // The page's own background (zinc-950): what the window shows until it has drawn.
    main.background_rgb = 0x09090b;

    WindowOptions overlay;
    overlay.label = "overlay";
    overlay.url = "index.html";
    overlay.title = "Murenta Overlay";
    overlay.width = 320;
    overlay.height = 150;
    overlay.x = 0;
    overlay.y = 0;
    overlay.resizable = false;
    overlay.maximizable = true;
    overlay.focus = false;
    overlay.visible = false;
    overlay.decorations = false;
    overlay.transparent = true;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;

    config.windows = {main, overlay};
    config.package = PackageInfo{"Murenta", SemanticVersion{0, 1, 0}, "Murenta",
                                 "Murenta - voice to text productivity tool", "murenta"};
    config.dev_url = "http://localhost:1420/";
    config.frontend_dist = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    // The configuration holds only a view of these pixels, so their storage must outlive it.
    config.default_window_icon_rgba = default_window_icon_rgba();
    return config;
}

}  // namespace murenta
