#include "settings/settings.h"

namespace murenta {

std::string shortcut_label(const ShortcutSetting& shortcut) {
    std::string label;
    for (const auto& [set, name] : {std::pair{shortcut.ctrl, "Ctrl"}, std::pair{shortcut.alt, "Alt"},
                                    std::pair{shortcut.shift, "Shift"}, std::pair{shortcut.win, "Win"}}) {
        if (!set) continue;
        label.append(name);
        label.push_back('+');
    }
    std::string_view key = shortcut.key;
    if (key.starts_with("Key"))
        key.remove_prefix(3);
    else if (key.starts_with("Digit"))
        key.remove_prefix(5);
    // The key part is appended even when empty, so "Ctrl" with key "Key" reads "Ctrl+".
    label.append(key);
    return label;
}

}  // namespace murenta
