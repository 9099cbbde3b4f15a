#pragma once

namespace ravo::app {

// Handed to the console and written in the "ravo-murl listening" record.
inline constexpr const char* kVersion = "0.3.4";

}  // namespace ravo::app
