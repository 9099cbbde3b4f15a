// Log level names as the configuration file writes them.
#pragma once

#include <optional>
#include <string_view>

namespace ravo::app {

// Reads "debug", "info", "warn" or "error" in any letter case, optionally followed by a
// signed decimal offset in steps ("info+2", "WARN-1"): debug is -4, info 0, warn 4, error 8.
// nullopt when the text is none of these.
std::optional<int> levelFromText(std::string_view text);

// The level the console runs at: levelFromText, with anything unreadable meaning info.
int parseLevel(std::string_view text);

}  // namespace ravo::app
