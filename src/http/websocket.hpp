// The WebSocket a handler receives from Request::Upgrade. Include only where WebSockets are
// used: it brings in Beast.
#pragma once

#include "http/request.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ravo::http {

// The WebSocket's transport: a TCP stream that also takes whole frames made by the caller
// (HoldFrame) and sends everything held in one write (AsyncFlush). Deliveries go that way: a
// server's frames are unmasked and ours are never fragmented or compressed, so a delivery's
// frames are a header and the payload, made without the WebSocket's write machinery (two
// composed operations and a hand-off per frame).
//
// Bytes never interleave. Writes of the WebSocket's own (a pong, a close frame) that arrive
// while a flush is under way wait behind it, and a flush waits until such a write under way
// has gone out whole. Everything runs on the connection's strand.
class CorkStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit CorkStream(boost::beast::tcp_stream&& s) : next_(std::move(s)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          if (!flushing_ || midFrame_) {
            // Straight to the socket. A frame of the WebSocket's own goes out in one composed
            // write, one write_some after another until all of it is out: the rest of a
            // frame follows even when a flush was asked for meanwhile, and the flush starts
            // after the last. (A write_some that sends all it was given ends its frame: the
            // WebSocket's own frames are far under the 64 KiB a write_some is given at most.
            // The connection's larger frames are written under its write lock, never beside a
            // flush.)
            std::size_t size = boost::asio::buffer_size(b);
            ++direct_;
            auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
            next_.async_write_some(
                b, boost::asio::bind_executor(ex, [this, size, h = std::move(h)](boost::system::error_code ec,
                                                                                std::size_t n) mutable {
                  --direct_;
                  midFrame_ = !ec && n < size;
                  if (!midFrame_ && direct_ == 0 && waiting_) std::exchange(waiting_, nullptr)->Run();
                  std::move(h)(ec, n);
                }));
            return;
          }
          std::size_t n = 0;
          for (auto cb : boost::beast::buffers_range_ref(b)) {
            held_.append(static_cast<const char*>(cb.data()), cb.size());
            n += cb.size();
          }
          auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), boost::system::error_code{}, n));
        },
        handler, buffers);
  }

  // Adds a whole unfragmented, unmasked frame (FIN set; opcode 0x1 text, 0x2 binary) to what
  // the next AsyncFlush sends.
  void HoldFrame(unsigned char opcode, std::string_view payload) {
    char head[10];
    std::size_t h = 2;
    head[0] = static_cast<char>(0x80 | opcode);
    std::uint64_t len = payload.size();
    if (len < 126) {
      head[1] = static_cast<char>(len);
    } else if (len <= 0xffff) {
      head[1] = 126;
      head[2] = static_cast<char>(len >> 8);
      head[3] = static_cast<char>(len);
      h = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(len >> (8 * (7 - i)));
      h = 10;
    }
    held_.append(head, h);
    held_.append(payload.data(), payload.size());
  }

  // Sends what is held in one write, after a write of the WebSocket's own under way; completes
  // once it (and whatever was queued behind it meanwhile) is out, or with the first error.
  // One flush at a time.
  template <class Handler>
  auto AsyncFlush(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
        [this](auto h) {
          flushing_ = true;
          if (direct_ == 0) return flush(std::move(h));
          // Rare: a pong or a close frame is on its way out.
          waiting_ = std::make_unique<waiting<decltype(h)>>(this, std::move(h));
        },
        handler);
  }

 private:
  struct waitingBase {
    virtual ~waitingBase() = default;
    virtual void Run() = 0;
  };
  template <class Handler>
  struct waiting final : waitingBase {
    waiting(CorkStream* s, Handler h) : s(s), h(std::move(h)) {}
    void Run() override { s->flush(std::move(h)); }
    CorkStream* s;
    Handler h;
  };

  template <class Handler>
  void flush(Handler h) {
    if (held_.empty()) {
      flushing_ = false;
      auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
      boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), boost::system::error_code{}));
      return;
    }
    sending_.swap(held_);
    held_.clear();
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, h = std::move(h)](boost::system::error_code ec, std::size_t) mutable {
                               sending_.clear();
                               if (ec) {
                                 flushing_ = false;
                                 held_.clear();
                                 std::move(h)(ec);
                                 return;
                               }
                               flush(std::move(h));
                             });
  }

  boost::beast::tcp_stream next_;
  std::string held_;     // frames held for the next flush, and writes that came during one
  std::string sending_;  // the write under way
  bool flushing_ = false;
  int direct_ = 0;                        // the WebSocket's own writes under way on the socket
  bool midFrame_ = false;                 // the last of them left part of its frame to send
  std::unique_ptr<waitingBase> waiting_;  // a flush that waits for them
};

// Closing a WebSocket ends with tearing down its transport: that of the TCP stream below.
inline void teardown(boost::beast::role_type role, CorkStream& s, boost::system::error_code& ec) {
  boost::beast::teardown(role, s.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkStream& s, TeardownHandler&& handler) {
  boost::beast::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

struct WebSocket {
  explicit WebSocket(boost::beast::tcp_stream&& s) : ws(std::move(s)) {}
  // Runs on the connection's strand; its executor is that strand.
  boost::beast::websocket::stream<CorkStream> ws;
};

}  // namespace ravo::http
