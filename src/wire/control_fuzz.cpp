// Fuzz target for the frames a subscriber sends over its WebSocket: any text must decode to a
// frame or to nullopt, never crash or recurse without bound, and the same one both ways.
#include "wire/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = ravo::wire::decodeControlFrame(in);
  // A decoded frame's type is a copy of the input's text, so it cannot be longer.
  if (f && f->T.size() > size) __builtin_trap();
  // The plain form's own decoding answers as the general decoder does.
  auto g = ravo::wire::decodeControlFrameJSON(in);
  if (f.has_value() != g.has_value()) __builtin_trap();
  if (f && (f->T != g->T || f->N != g->N || f->Seq != g->Seq || f->Attempt != g->Attempt)) __builtin_trap();
  return 0;
}
