// The application's fixed configuration: identity, package information and
// the two windows, assembled once at start.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace murenta {

struct SemanticVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string text() const;
    bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowOptions> windows;  // "main", then "overlay"
    PackageInfo package;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::span<const unsigned char> default_window_icon_rgba;  // 16 x 16
};

inline constexpr const char* app_identifier = "com.murenta.app";

// Assembles the configuration. Runs on the start-up's context thread.
ApplicationConfig generated_config();

}  // namespace murenta
