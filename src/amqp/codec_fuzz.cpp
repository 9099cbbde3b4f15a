// libFuzzer entry: every decoder that reads a client's bytes, fed the same input. None may
// crash, overrun or recurse without bound, whatever the bytes.
#include "amqp/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace ravo::amqp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A stream of frames, as the connection reads them.
  std::string_view buf = in;
  for (;;) {
    auto d = decodeFrame(buf, 4096);
    if (d.k != decoded::ok) break;
    auto m = parseMethod(d.f.payload);
    rd r(m.args);
    (void)r.shortInt();
    (void)r.shortstr();
    (void)r.bit();
    (void)r.bit();
    (void)r.table();
    (void)r.longstr();
    if (d.f.payload.size() >= 12) {
      auto p = parseProps(d.f.payload.substr(12));
      auto back = propsFromJSON(p.toJSON());
      (void)back.write();
    }
    buf.remove_prefix(d.used);
  }
  // The whole input as a table, a value and a property section.
  {
    rd r(in);
    auto t = r.table();
    wr w;
    w.table(t);
    (void)w.bytes();
  }
  {
    rd r(in);
    (void)r.value();
  }
  (void)parseProps(in).toJSON();
  (void)propsFromJSON(in);
  return 0;
}
