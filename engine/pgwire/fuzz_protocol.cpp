// libFuzzer target for everything the server decodes from a client before and after login:
// startup packets, message framing, Query and SASL bodies, SCRAM messages, UTF-8 checks.
#include "engine/pgwire/protocol.hpp"
#include "engine/pgwire/scram.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace ravo::pgwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must never throw or crash, for any input.
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The startup phase, as the connection walks it.
  std::string_view rest = in;
  for (int i = 0; i < 4; ++i) {
    Frame f = SplitStartupPacket(rest);
    if (f.status != Frame::Status::Ok) break;
    (void)ParseStartupPacket(f.body);
    rest.remove_prefix(f.consumed);
  }

  // The message phase, with a small bound so that length checks get exercised.
  rest = in;
  while (!rest.empty()) {
    Frame f = SplitMessage(rest, 4096);
    if (f.status != Frame::Status::Ok) break;
    if (f.type == 'Q') {
      if (auto q = ParseQuery(f.body)) (void)InvalidUtf8At(*q);
    } else if (f.type == 'p') {
      (void)ParseSaslInitialResponse(f.body);
    }
    rest.remove_prefix(f.consumed);
  }

  // SCRAM: first message up to the first newline, final message after it.
  static const ScramVerifier verifier = *DeriveScramVerifier("pw", "saltsaltsaltsalt", 1);
  ScramServer scram(verifier, "SRVNONCE");
  auto nl = in.find('\n');
  if (scram.HandleClientFirst(in.substr(0, nl)) && nl != std::string_view::npos) {
    (void)scram.HandleClientFinal(in.substr(nl + 1));
  }
  return 0;
}
