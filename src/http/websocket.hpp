// The WebSocket a handler receives from Request::Upgrade. Include only where WebSockets are
// used: it brings in Beast.
#pragma once

#include "http/request.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <string>
#include <utility>

namespace ravo::http {

// The WebSocket's transport: a TCP stream that can hold writes back ("cork") so that several
// frames leave in one write. Held-back writes complete at once, as if written; Uncork then
// sends them together. Writes that arrive while that send is under way (a pong the WebSocket
// answers by itself) wait behind it, so bytes never interleave. Everything runs on the
// connection's strand.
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
          if (!corked_ && !flushing_) {
            next_.async_write_some(b, std::move(h));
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

  // Holds writes back until Uncork.
  void Cork() { corked_ = true; }

  // Sends what was held back in one write; completes once it (and whatever was queued
  // behind it meanwhile) is out, or with the first error.
  template <class Handler>
  auto AsyncUncork(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
        [this](auto h) {
          corked_ = false;
          flushing_ = true;
          flush(std::move(h));
        },
        handler);
  }

 private:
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
  std::string held_;     // written while corked or flushing, not yet sent
  std::string sending_;  // the write under way
  bool corked_ = false;
  bool flushing_ = false;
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
