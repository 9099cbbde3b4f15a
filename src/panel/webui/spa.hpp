// The console's single-page UI, served from the files built into the executable.
#pragma once

#include "http/request.hpp"
#include "panel/webui/static_files.hpp"

namespace ravo::panel {

// The catch-all handler of the console's router: every path that no API or wire route takes.
// A path naming a built file gets that file (the entry page revalidated on every load, hashed
// assets left to the browser's own caching); every other path gets the entry page, so the
// UI's client-side routes load it. "." and ".." segments are resolved first, so no path names
// anything outside the built files. A binary built without the UI answers 500.
http::Handler ServeSPA();

// The same over a given file set (tests).
http::Handler ServeSPA(webui::FileSet files);

}  // namespace ravo::panel
