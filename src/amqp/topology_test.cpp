/*
 * Checks pattern matching, queue name conversion and routing through tables of cases and one
 * scripted sequence. The routing test uses a server with no broker and no store, so only the
 * in-memory maps are exercised. Its coroutines are driven to completion one at a time on a local
 * io_context.
 */
#include "amqp/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ravo::amqp {
namespace {

// The cases with empty words pin down the splitting: "*" accepts the empty middle word of "a..b"
// but rejects an empty key, which has no words, while "#" matches that key.
TEST(TopicMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* key;
    bool want;
  };
  Case cases[] = {
      {"a.#", "a", true},       {"a.#", "a.b", true},    {"a.#", "a.b.c", true},  {"a.#", "b", false},
      {"#", "", true},          {"#", "x.y.z", true},    {"*", "x", true},        {"*", "", false},
      {"*", "x.y", false},      {"a.*.c", "a.b.c", true}, {"a.*.c", "a.c", false}, {"a.*.b", "a..b", true},
      {"", "", true},           {"", "a", false},        {"a", "A", false},       {"#.c", "a.b.c", true},
      {"a.#.c", "a.c", true},   {"a.#.c", "a.x.y.c", true}, {"a.#.c", "a.x.y", false}, {"#.#", "", true},
      {"*.*", "a.", true},      {"a.b", "a.b.c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.key);
    EXPECT_EQ(topicMatch(c.pattern, c.key), c.want);
  }
}

// Some literals are split after a hex escape because the escape would otherwise take in the
// following letter: the "b" of "byte" is itself a hex digit. The last case shows the limit
// counting characters: the two-byte letter is the 58th, so "zz" is cut.
TEST(SanitizeName, Cases) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  Case cases[] = {
      {"Orders.Created", "orders_created"},
      {"\xC3\x9Cn\xC3\xAF" "code-Q", "_n_code_q"},
      {std::string(70, 'a'), std::string(58, 'a')},
      {"...", "___"},
      {"", std::nullopt},
      {"ok_name_1", "ok_name_1"},
      {"bad\xff" "byte", "bad_byte"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},
      {std::string(57, 'b') + "\xC3\x9C" + "zz", std::string(57, 'b') + "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeName(c.in), c.want);
  }
}

// The context stops when it runs out of work, so restart is needed before each further run. When
// this returns, the operation has finished and its effects can be checked.
void run(asio::io_context& io, asio::awaitable<void> op) {
  asio::co_spawn(io, std::move(op), asio::detached);
  io.restart();
  io.run();
}

// The steps build on one another in a single server, so their order matters.
TEST(Routing, TargetsByExchangeType) {
  asio::io_context io;
  auto srv = Server::New(nullptr, nullptr, std::make_shared<base::Logger>(0, stderr), io.get_executor(), 7);
  // Bindings made before the exchange exists route nothing until it is declared.
  run(io, srv->bindQueue("main", "t", "q1", "q1", "a.*"));
  EXPECT_TRUE(srv->routeTargets("main", "t", "a.b").empty());
  run(io, srv->declareExchange("main", "t", "topic", false));
  run(io, srv->bindQueue("main", "t", "q1", "q1", "#"));
  run(io, srv->bindQueue("main", "t", "q1", "q1", "#"));  // no duplicate
  run(io, srv->bindQueue("main", "t", "q2", "q2", "x.*"));
  auto ts = srv->routeTargets("main", "t", "a.b");
  ASSERT_EQ(ts.size(), 1u);  // q1 once although two of its bindings match
  EXPECT_EQ(ts[0].queue, "q1");
  // q1 matches through "#" and q2 through "x.*"; q1's other binding, "a.*", does not apply.
  EXPECT_EQ(srv->routeTargets("main", "t", "x.y").size(), 2u);
  // The same exchange name in another vhost is a separate exchange, undeclared here.
  EXPECT_TRUE(srv->routeTargets("other", "t", "x.y").empty());

  run(io, srv->declareExchange("main", "d", "direct", false));
  run(io, srv->bindQueue("main", "d", "q1", "q1", "k"));
  EXPECT_EQ(srv->routeTargets("main", "d", "k").size(), 1u);
  // Direct keys are compared with case.
  EXPECT_TRUE(srv->routeTargets("main", "d", "K").empty());

  run(io, srv->declareExchange("main", "f", "fanout", false));
  run(io, srv->bindQueue("main", "f", "q1", "q1", "ignored"));
  run(io, srv->bindQueue("main", "f", "q2", "q2", ""));
  EXPECT_EQ(srv->routeTargets("main", "f", "anything").size(), 2u);

  // Has to repeat the key used when binding, since unbinding matches queue and key together.
  run(io, srv->unbindQueue("main", "f", "q2", ""));
  EXPECT_EQ(srv->routeTargets("main", "f", "anything").size(), 1u);

  run(io, srv->deleteExchange("main", "t"));
  EXPECT_FALSE(srv->exchangeType("main", "t"));
  EXPECT_TRUE(srv->routeTargets("main", "t", "a.b").empty());
  // A redeclared exchange starts without the deleted one's bindings.
  run(io, srv->declareExchange("main", "t", "topic", false));
  EXPECT_TRUE(srv->routeTargets("main", "t", "a.b").empty());

  // The empty name leaves no trace.
  run(io, srv->declareExchange("main", "", "direct", true));
  EXPECT_FALSE(srv->exchangeType("main", ""));
}

}  // namespace
}  // namespace ravo::amqp
