/*
 * Registers the console's API and metrics routes on a router, stopping at the first registration
 * that fails.
 */
#include "panel/panel.hpp"

#include "panel/internal.hpp"

namespace ravo::panel {

base::Result<void> mountDebug(const Shared& s, http::Router& mux) {
  return mux.Handle("GET /api/debug/goroutines", requireAdmin(s, [](http::Request& r) -> asio::awaitable<void> {
                      co_await r.Respond(200, "text/plain; charset=utf-8", taskDump());
                    }));
}

base::Result<void> Server::Routes(http::Router& mux) const {
  // One copy is shared by all the handlers, which therefore keep working after the Server object
  // that Routes was called on has gone.
  auto s = std::make_shared<const Server>(*this);
  RAVO_TRY(mux.Handle("POST /api/auth/login", [s](http::Request& r) { return login(s, r); }));
  RAVO_TRY(mux.Handle("POST /api/auth/logout", [s](http::Request& r) { return logout(s, r); }));
  RAVO_TRY(mux.Handle("GET /api/me", requireAuth(s, [s](http::Request& r) { return me(s, r); })));
  RAVO_TRY(mountOverview(s, mux));
  RAVO_TRY(mountDebug(s, mux));
  RAVO_TRY(mountManagement(s, mux));
  RAVO_TRY(mountMetrics(s, mux));
  return base::Ok();
}

}  // namespace ravo::panel
