#include "http/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ravo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A connected loopback pair: the server end as a CorkStream, the client end as a plain socket,
// both with small socket buffers (set before the connection, so the window stays small) so
// that a write of some tens of KiB stays part-way out until the client reads.
struct Pair {
  asio::io_context io;
  tcp::socket client{io};
  std::unique_ptr<CorkStream> server;

  Pair() {
    tcp::acceptor acc(io);
    acc.open(tcp::v4());
    acc.set_option(asio::socket_base::send_buffer_size(4096));
    acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acc.listen();
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acc.local_endpoint());
    server = std::make_unique<CorkStream>(beast::tcp_stream(acc.accept()));
  }
};

// What a client's WebSocket makes of held frames: every length form of the header (7-bit,
// 16-bit, 64-bit and their edges), text and binary, several frames in one flush.
TEST(CorkStream, HeldFramesAreWhatAWebSocketClientReads) {
  struct Case {
    unsigned char opcode;
    std::size_t size;
  };
  const Case cases[] = {{0x1, 0},     {0x2, 1},     {0x1, 125},   {0x2, 126},   {0x1, 127},
                        {0x2, 65535}, {0x1, 65536}, {0x2, 70000}, {0x1, 3}};
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string p(cases[i].size, '\0');
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>('a' + (i + j) % 26);
    payloads.push_back(std::move(p));
  }
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread reader([&] {
    asio::io_context cio;
    beast::websocket::stream<tcp::socket> client(cio);
    client.next_layer().connect(acc.local_endpoint());
    client.handshake("127.0.0.1", "/");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      beast::flat_buffer b;
      client.read(b);
      EXPECT_EQ(client.got_text(), cases[i].opcode == 0x1) << "frame " << i;
      EXPECT_EQ(beast::buffers_to_string(b.data()), payloads[i]) << "frame " << i << " of " << cases[i].size;
    }
  });
  beast::websocket::stream<CorkStream> server(beast::tcp_stream(acc.accept()));
  bool flushed = false;
  beast::error_code flushErr;
  server.async_accept([&](beast::error_code ec) {
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < std::size(cases); ++i) server.next_layer().HoldFrame(cases[i].opcode, payloads[i]);
    server.next_layer().AsyncFlush([&](beast::error_code ec2) {
      flushed = true;
      flushErr = ec2;
    });
  });
  io.run();
  reader.join();
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(flushErr) << flushErr.message();
}

// The WebSocket's own writes (a pong, a close frame) go straight to the socket. A flush asked
// for while one of them is part-way out (the peer is slow to read) starts only after its last
// byte, and a write of its own that comes during a flush waits behind it: the peer gets
// each whole, in order, never mixed.
TEST(CorkStream, FramesStayWholeAroundWritesOfItsOwn) {
  Pair p;

  const std::string own1(60000, 'A');  // under way when the flush is asked for
  const std::string held(50000, 'B');
  const std::string own2(300, 'C');  // comes once own1 is out, while the flush is under way
  int done = 0;
  asio::async_write(*p.server, asio::buffer(own1), [&](beast::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, own1.size());
    ++done;
    // The next write of its own, as the WebSocket would start it: after the last one.
    asio::async_write(*p.server, asio::buffer(own2), [&](beast::error_code ec2, std::size_t) {
      EXPECT_FALSE(ec2);
      ++done;
    });
  });
  p.io.poll();  // the first part goes out; the rest waits for room
  ASSERT_EQ(done, 0) << "the socket took the whole write at once";
  p.server->HoldFrame(0x2, held);
  p.server->AsyncFlush([&](beast::error_code ec) {
    EXPECT_FALSE(ec);
    ++done;
  });
  p.io.poll();

  std::string got;
  p.io.restart();
  std::thread reader([&] {
    std::size_t want = own1.size() + 4 + held.size() + own2.size();
    got.resize(want);
    beast::error_code ec;
    asio::read(p.client, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
  });
  p.io.run();
  reader.join();
  EXPECT_EQ(done, 3);

  std::string frameHead = {static_cast<char>(0x82), 126, static_cast<char>(held.size() >> 8),
                           static_cast<char>(held.size() & 0xff)};
  ASSERT_EQ(got.size(), own1.size() + frameHead.size() + held.size() + own2.size());
  EXPECT_EQ(got.substr(0, own1.size()), own1) << "the write under way was cut by the flush";
  EXPECT_EQ(got.substr(own1.size(), 4), frameHead);
  EXPECT_EQ(got.substr(own1.size() + 4, held.size()), held);
  EXPECT_EQ(got.substr(own1.size() + 4 + held.size()), own2);
}

}  // namespace
}  // namespace ravo::http
