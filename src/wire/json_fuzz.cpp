// Fuzz target for the JSON reader every interface shares and for the X-Murl-Headers check
// built on it. Beyond not crashing: whatever parses must write out as JSON that parses again,
// and the writer's output must be a fixed point from its second pass on (the first pass may
// normalise: infinities become null, -0.0 is written "-0", which reads back as the integer 0).
#include "base/json.hpp"
#include "wire/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ravo::wire::checkHeaders(in);
  auto v = ravo::base::ParseJSON(in);
  if (!v) {
    if (v.error().message().empty()) __builtin_trap();
    return 0;
  }
  for (ravo::base::MarshalOptions o : {ravo::base::MarshalOptions{}, ravo::base::MarshalOptions{.sortKeys = true, .indent = 2}}) {
    auto back = ravo::base::ParseJSON(ravo::base::Marshal(*v, o));
    if (!back) __builtin_trap();
    std::string twice = ravo::base::Marshal(*back, o);
    auto again = ravo::base::ParseJSON(twice);
    if (!again || ravo::base::Marshal(*again, o) != twice) __builtin_trap();
  }
  return 0;
}
