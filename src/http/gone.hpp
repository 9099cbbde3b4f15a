// The answer for the installer's API once the system is set up.
#pragma once

#include "http/request.hpp"

namespace ravo::http {

// Answers every request with 410 and {"error":"setup is complete; the installer is disabled"}
// (Content-Type application/json, no trailing newline). Mounted on "/api/setup/".
Handler GoneHandler();

}  // namespace ravo::http
