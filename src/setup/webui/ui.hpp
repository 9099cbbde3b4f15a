// The installer's single-page UI, served from the files built into the executable.
#pragma once

#include "http/request.hpp"
#include "panel/webui/static_files.hpp"

namespace ravo::setup {

// The wizard router's catch-all. A path naming a built file or folder is served as static
// files are: content type from the extension, byte ranges honoured, "/index.html" redirected
// to "/", a folder named without a trailing "/" redirected to the name with one. Every other
// path gets the entry page (revalidated on every load), so client-side routes work. Without
// built files every path answers 404.
http::Handler serveUI();

// The same over a given file set (tests).
http::Handler serveUI(webui::FileSet files);

}  // namespace ravo::setup
