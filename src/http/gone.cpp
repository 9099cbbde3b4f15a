/*
 * Builds a stateless handler that answers any request with the same fixed refusal.
 */
#include "http/gone.hpp"

namespace ravo::http {

Handler GoneHandler() {
  return [](Request& r) -> asio::awaitable<void> {
    co_await r.Respond(410, "application/json", R"({"error":"setup is complete; the installer is disabled"})");
  };
}

}  // namespace ravo::http
