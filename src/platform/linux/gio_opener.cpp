/*
 * Opens a path with the desktop's default application by turning it into a file URI and launching
 * that through GIO.
 */
#include "platform/linux/gio_opener.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace murenta {
namespace {

class GioOpener final : public Opener {
public:
    Result<void> open_path(const std::filesystem::path& path) override {
        GError* error = nullptr;
        // g_filename_to_uri takes absolute paths only; a relative one gives null and sets error,
        // so the launch is skipped.
        std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, &error), &g_free);
        if (uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) return {};
        // Copies the message, since g_error_free releases it.
        std::string text = error ? error->message : "cannot open " + path.string();
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

}  // namespace murenta
