// The pika suite (pika_suite.py) against the gateway, run with Debian's Python.
#include "base/format.hpp"
#include "tests/amqp/fixture.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

namespace ravo::amqptest {
namespace {

// The env member is initialised before SetUp runs, so the first test of the binary pays for
// building the environment. The assertion in SetUp keeps the test body from running against a
// half-built one.
class Pika : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(env.err(), ""); }
  amqpEnv& env = amqpEnv::get();
};

// A process that could not be run gives code -1 and the error text; otherwise code is the exit
// status and the result is stdout followed by stderr.
std::string runSuite(const std::vector<std::string>& args, int& code) {
  std::vector<std::string> argv{"/usr/bin/python3", RAVO_AMQP_PIKA_SUITE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = testsupport::RunProcess(argv);
  if (!out) {
    code = -1;
    return out.error().message();
  }
  code = out->exitCode;
  return out->out + out->err;
}

TEST_F(Pika, MustShowSuite) {
  int code = 0;
  auto out = runSuite({"all", std::to_string(env.amqpPort), std::to_string(env.httpPort), env.token, env.name("pk")},
                      code);
  EXPECT_EQ(code, 0) << out;
  for (const char* c : {"refused without token", "confirmed publish acked", "prefetch 10 holds at 10",
                        "nack requeue redelivered=true", "reject without requeue drops", "get-ok message count 0",
                        "get-empty on empty queue", "mandatory unroutable returned 312 NO_ROUTE then acked",
                        "70000-byte body nacked", "exclusive server-named reply queue",
                        "http publish consumed over amqp without properties",
                        "amqp properties read over websocket as json headers"}) {
    // Exit status 0 alone would not reveal a check that was skipped, so each label must also
    // appear in the output after "ok ".
    EXPECT_NE(out.find(std::string("ok ") + c), std::string::npos) << c << "\n" << out;
  }
}

TEST_F(Pika, DurableBindingAfterRestart) {
  auto prefix = env.name("pkr");
  int code = 0;
  auto out = runSuite({"restart-declare", std::to_string(env.amqpPort), env.token, prefix}, code);
  ASSERT_EQ(code, 0) << out;
  // The shared prefix lets the second run find what the first declared; it must use the new port.
  auto port = env.restart();
  ASSERT_NE(port, 0);
  out = runSuite({"restart-after", std::to_string(port), env.token, prefix}, code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("ok publish through restored durable binding"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravo::amqptest
