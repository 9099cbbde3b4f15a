// The gateway against librabbitmq, a real AMQP 0-9-1 client, over loopback.
#include "base/format.hpp"
#include "tests/amqp/fixture.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ravo::amqptest {
namespace {

// Views the string's bytes without copying, so the string must outlive every use of the result. A
// temporary is fine inside one call, but anything stored in a property or argument struct needs a
// named string behind it.
amqp_bytes_t B(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies by length, so embedded zero bytes survive. The copy matters because decoded methods point
// into memory that the connection owns and may reuse.
std::string S(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A received method with the content that followed it (deliver, get-ok, return).
struct received {
  int channel = 0;
  amqp_method_number_t id = 0;
  std::string body;
  int bodyFrames = 0;
  // Only _flags is filled in by next(); the byte fields stay zeroed. Read the copied strings below
  // instead.
  amqp_basic_properties_t props{};
  bool hasProps = false;
  // copies of the fields the tests look at
  std::uint64_t tag = 0;
  bool redelivered = false;
  std::string routingKey, consumerTag, replyText, exchange;
  // Set from a Return, Channel.Close or Connection.Close; 0 for other methods.
  int replyCode = 0;
  std::uint32_t messageCount = 0;
  std::string contentType, replyTo, correlationID;
  std::uint8_t deliveryMode = 0;
};

// A blocking wrapper around one librabbitmq connection. Two ways of reading the server exist side
// by side: synchronous calls (open, declareQueue, consume) wait for their own reply and leave its
// status for expectNormal() or closeReason(), while deliveries, confirms, returns and raw
// Basic.Get answers are pulled with next() or expect(). The constructor records failure in err_
// instead of failing the test, so callers check ok() before using anything else.
class client {
 public:
  // The token travels as the PLAIN password; the user name is the fixed "anyone". Heartbeats are
  // switched off with 0, so a test may leave the connection unread for a while. frameMax is the
  // client's proposal for the largest frame, counted with its 8 bytes of framing.
  explicit client(unsigned short port, const std::string& password, int frameMax = 131072,
                  const std::string& vhost = "/") {
    c_ = amqp_new_connection();
    auto* sock = amqp_tcp_socket_new(c_);
    if (amqp_socket_open(sock, "127.0.0.1", port) != 0) {
      err_ = "socket open";
      return;
    }
    auto r = amqp_login(c_, vhost.c_str(), 0, frameMax, 0, AMQP_SASL_METHOD_PLAIN, "anyone", password.c_str());
    // Kept on success and failure alike, so that a refused login can be examined after the
    // constructor returns.
    login_ = r;
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      err_ = "login";
      return;
    }
  }
  ~client() {
    // The closing handshake needs a logged-in connection, so it is skipped when the constructor
    // failed. The state is destroyed either way, since it was allocated before the first possible
    // failure.
    if (err_.empty()) amqp_connection_close(c_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c_);
  }
  // A copy would share c_ and destroy it twice.
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool ok() const { return err_.empty(); }
  // The decoded reply points into this connection's memory: read it while the client is alive.
  amqp_rpc_reply_t loginReply() const { return login_; }
  amqp_connection_state_t raw() { return c_; }

  void open(int ch) {
    // The return value is dropped because the outcome stays readable through amqp_get_rpc_reply,
    // which expectNormal() checks.
    amqp_channel_open(c_, static_cast<amqp_channel_t>(ch));
    expectNormal("channel.open");
  }
  // Judges the most recent synchronous call, so it has to follow that call with no other in
  // between. A failure is recorded but does not stop the test.
  void expectNormal(const char* what) {
    auto r = amqp_get_rpc_reply(c_);
    EXPECT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL) << what;
  }
  // The server's Channel.Close or Connection.Close after a failed synchronous call.
  std::pair<int, std::string> closeReason() {
    auto r = amqp_get_rpc_reply(c_);
    if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return {0, "no server exception"};
    // The method id decides what decoded points to, so it has to be compared before the cast.
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
      return {m->reply_code, S(m->reply_text)};
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return {m->reply_code, S(m->reply_text)};
    }
    return {0, "other"};
  }

  // Returns the name the server answered, which is how a caller learns the generated name after
  // passing an empty one. An empty result means the declare was refused; closeReason() then tells
  // why. The durable flag is 1 for every queue declared here, exclusive and auto-delete ones
  // included.
  std::string declareQueue(int ch, const std::string& name, bool exclusive = false, bool autoDelete = false) {
    auto* ok = amqp_queue_declare(c_, static_cast<amqp_channel_t>(ch), B(name), 0, 1, exclusive, autoDelete,
                                  amqp_empty_table);
    if (!ok) return "";
    return S(ok->queue);
  }
  // A null reply means the server refused and closed the channel, so false here leaves that
  // channel unusable.
  bool declareExchange(int ch, const std::string& name, const std::string& type, bool durable) {
    return amqp_exchange_declare(c_, static_cast<amqp_channel_t>(ch), B(name), B(type), 0, durable, 0, 0,
                                 amqp_empty_table) != nullptr;
  }
  bool bind(int ch, const std::string& queue, const std::string& exchange, const std::string& key) {
    return amqp_queue_bind(c_, static_cast<amqp_channel_t>(ch), B(queue), B(exchange), B(key), amqp_empty_table) !=
           nullptr;
  }
  void confirmSelect(int ch) {
    amqp_confirm_select(c_, static_cast<amqp_channel_t>(ch));
    expectNormal("confirm.select");
  }
  // Call it before consume(): with the global flag at 0 the limit applies to consumers started
  // later on the channel. The count goes out as 16 bits, so n has to stay within 0 to 65535.
  void qos(int ch, int n) {
    amqp_basic_qos(c_, static_cast<amqp_channel_t>(ch), 0, static_cast<std::uint16_t>(n), 0);
    expectNormal("basic.qos");
  }
  // An empty tag lets the server choose one, and the answered tag is returned. An empty result
  // therefore means refusal, never a nameless consumer.
  std::string consume(int ch, const std::string& queue, bool noAck = false, const std::string& tag = "") {
    auto* ok = amqp_basic_consume(c_, static_cast<amqp_channel_t>(ch), B(queue), B(tag), 0, noAck, 0,
                                  amqp_empty_table);
    if (!ok) return "";
    return S(ok->consumer_tag);
  }
  // A result of 0 says only that the frames were written by the client. Whether the broker took
  // the message shows later as an Ack, Nack or Return, and only where the channel or the mandatory
  // flag asks for it.
  int publish(int ch, const std::string& exchange, const std::string& key, const std::string& body,
              bool mandatory = false, const amqp_basic_properties_t* props = nullptr) {
    return amqp_basic_publish(c_, static_cast<amqp_channel_t>(ch), B(exchange), B(key), mandatory, 0, props, B(body));
  }

  // Next method frame (with its content, when it carries one), or nullopt after timeoutMs.
  std::optional<received> next(int timeoutMs = 30000) {
    amqp_frame_t f;
    for (;;) {
      // Splits milliseconds into seconds and microseconds: 700 becomes {0, 700000} and 30000
      // becomes {30, 0}. It is rebuilt on each pass, so a skipped frame starts the wait afresh.
      timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      int rc = amqp_simple_wait_frame_noblock(c_, &f, &tv);
      // A timeout and an ended connection both come out as nullopt. Tests use this for silence as
      // well as for a connection the server has dropped.
      if (rc != AMQP_STATUS_OK) return std::nullopt;
      if (f.frame_type == AMQP_FRAME_METHOD) break;
    }
    received r;
    r.channel = f.channel;
    r.id = f.payload.method.id;
    bool content = false;
    switch (r.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
        r.tag = m->delivery_tag;
        r.redelivered = m->redelivered;
        r.routingKey = S(m->routing_key);
        r.consumerTag = S(m->consumer_tag);
        // Marks that a header and body frames follow. They must be read in this same call, because
        // the loop above would discard them as non-method frames next time.
        content = true;
        break;
      }
      case AMQP_BASIC_GET_OK_METHOD: {
        auto* m = static_cast<amqp_basic_get_ok_t*>(f.payload.method.decoded);
        r.tag = m->delivery_tag;
        r.redelivered = m->redelivered;
        r.routingKey = S(m->routing_key);
        // The number of messages the server says remain after this one.
        r.messageCount = m->message_count;
        content = true;
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        auto* m = static_cast<amqp_basic_return_t*>(f.payload.method.decoded);
        r.replyCode = m->reply_code;
        r.replyText = S(m->reply_text);
        r.routingKey = S(m->routing_key);
        r.exchange = S(m->exchange);
        content = true;
        break;
      }
      // For a confirm the tag is the publish's sequence number on its channel, counted from 1
      // after confirm.select. It has nothing to do with delivery tags.
      case AMQP_BASIC_ACK_METHOD: r.tag = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded)->delivery_tag; break;
      case AMQP_BASIC_NACK_METHOD:
        r.tag = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded)->delivery_tag;
        break;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
        r.replyCode = m->reply_code;
        r.replyText = S(m->reply_text);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
        r.replyCode = m->reply_code;
        r.replyText = S(m->reply_text);
        break;
      }
      // Methods such as Get-Empty are reported by id and channel alone.
      default: break;
    }
    if (!content) return r;
    // The timeout covered only the method frame; from here on the reads block. The very next frame
    // on the connection has to be the header, or the result is nullopt.
    if (amqp_simple_wait_frame(c_, &f) != AMQP_STATUS_OK || f.frame_type != AMQP_FRAME_HEADER) return std::nullopt;
    // Taken out now because f is overwritten by each body frame below.
    auto size = f.payload.properties.body_size;
    auto* p = static_cast<amqp_basic_properties_t*>(f.payload.properties.decoded);
    r.hasProps = true;
    // The flag bits say which properties were sent. An absent one keeps its default, so an empty
    // string or a deliveryMode of 0 means "not given".
    if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) r.contentType = S(p->content_type);
    if (p->_flags & AMQP_BASIC_REPLY_TO_FLAG) r.replyTo = S(p->reply_to);
    if (p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) r.correlationID = S(p->correlation_id);
    if (p->_flags & AMQP_BASIC_DELIVERY_MODE_FLAG) r.deliveryMode = p->delivery_mode;
    r.props._flags = p->_flags;
    // The header's size ends the loop, not a frame count. An empty body has no body frames, so the
    // loop does not run and bodyFrames stays 0.
    while (r.body.size() < size) {
      if (amqp_simple_wait_frame(c_, &f) != AMQP_STATUS_OK || f.frame_type != AMQP_FRAME_BODY) return std::nullopt;
      r.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
      ++r.bodyFrames;
    }
    return r;
  }
  // Next method of the given id, skipping heartbeats; fails the test on anything else.
  received expect(amqp_method_number_t id, int timeoutMs = 30000) {
    // EXPECT is used because ASSERT cannot return from a function with a value. On silence the
    // caller gets a default object with id 0; a method of another kind is reported and still
    // returned.
    auto r = next(timeoutMs);
    EXPECT_TRUE(r) << "nothing arrived, wanted " << amqp_method_name(id);
    if (!r) return {};
    EXPECT_EQ(r->id, id) << "got " << amqp_method_name(r->id) << " " << r->replyCode << " " << r->replyText;
    return *r;
  }

 private:
  amqp_connection_state_t c_;
  amqp_rpc_reply_t login_{};
  // Empty means connected and logged in; ok() and the destructor both rest on that.
  std::string err_;
};

class RabbitmqC : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a broken environment shows up as its
  // own error instead of as connection failures.
  void SetUp() override { ASSERT_EQ(env.err(), ""); }
  // The same object for every test, so queues and messages left by one test are still there for
  // the next.
  amqpEnv& env = amqpEnv::get();
};

// The vhost names "/" and "" both reach main. All three refusals carry the same code and text, so
// the answer does not tell a bad token from a wrong vhost.
TEST_F(RabbitmqC, LoginNeedsABearerTokenForTheVhost) {
  struct Case {
    const char* name;
    std::string password;
    std::string vhost;
    bool ok;
  };
  Case cases[] = {
      {"token on main via /", env.token, "/", true},
      {"token on main via empty name", env.token, "", true},
      {"no token", "", "/", false},
      {"wrong token", "nope", "/", false},
      {"token of another vhost", env.otherToken, "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame size repeats the default only to reach the vhost parameter.
    client cl(env.amqpPort, c.password, 131072, c.vhost);
    EXPECT_EQ(cl.ok(), c.ok);
    if (!c.ok) {
      auto r = cl.loginReply();
      ASSERT_EQ(r.reply_type, AMQP_RESPONSE_SERVER_EXCEPTION);
      ASSERT_EQ(r.reply.id, AMQP_CONNECTION_CLOSE_METHOD);
      // The cast is valid because the method id was asserted just before.
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      EXPECT_EQ(m->reply_code, 403);
      EXPECT_EQ(S(m->reply_text), "ACCESS_REFUSED - invalid bearer token or vhost");
    }
  }
}

TEST_F(RabbitmqC, ConfirmedPublishThroughADurableTopicExchangeIsConsumed) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto ex = env.name("ex_topic_");
  // Capitals and a dot are deliberate input: the declare below must answer the name exactly as
  // sent.
  auto q = env.name("Orders.Q");
  ASSERT_TRUE(cl.declareExchange(1, ex, "topic", true));
  ASSERT_EQ(cl.declareQueue(1, q), q);
  // In a topic exchange "#" matches any routing key, so "orders.created" is routed here.
  ASSERT_TRUE(cl.bind(1, q, ex, "#"));
  cl.confirmSelect(1);
  amqp_basic_properties_t props{};
  // Only flagged properties are sent. Delivery mode is left out, which the check on deliveryMode
  // below depends on.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.correlation_id = amqp_cstring_bytes("c-1");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(cl.publish(1, ex, "orders.created", "m" + std::to_string(i), false, &props), 0);
    // Waiting for each confirm before the next publish gives tags 1, 2, 3 and ensures that all
    // three messages are accepted before the consumer starts.
    auto ack = cl.expect(AMQP_BASIC_ACK_METHOD);
    EXPECT_EQ(ack.tag, static_cast<std::uint64_t>(i));
  }
  cl.open(2);
  ASSERT_FALSE(cl.consume(2, q).empty());
  for (int i = 1; i <= 3; ++i) {
    auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
    EXPECT_EQ(d.body, "m" + std::to_string(i));
    EXPECT_EQ(d.routingKey, "orders.created");
    EXPECT_EQ(d.contentType, "text/plain");
    EXPECT_EQ(d.correlationID, "c-1");
    EXPECT_EQ(d.deliveryMode, 2);  // stored without one: delivered as persistent
    EXPECT_FALSE(d.redelivered);
    // Delivery tags belong to the channel that delivered, so the ack goes out on 2, not on the
    // publishing channel.
    amqp_basic_ack(cl.raw(), 2, d.tag, 0);
  }
}

TEST_F(RabbitmqC, PrefetchBoundsUnackedDeliveries) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("prefetch_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  cl.confirmSelect(1);
  // 25 messages are more than the test ever releases: 10 at first, then 1, then 4. With 10 still
  // queued at the end, each silence is due to the window and not to an empty queue.
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(cl.publish(1, "", q, "p" + std::to_string(i)), 0);
  }
  // All confirms are collected first, so the queue is full before anyone consumes.
  for (int i = 0; i < 25; ++i) cl.expect(AMQP_BASIC_ACK_METHOD);
  cl.open(2);
  // Has to precede the consume, or the consumer would start without the limit.
  cl.qos(2, 10);
  ASSERT_FALSE(cl.consume(2, q).empty());
  std::vector<received> got;
  for (int i = 0; i < 10; ++i) got.push_back(cl.expect(AMQP_BASIC_DELIVER_METHOD));
  // The window is full: nothing more comes until something is settled.
  EXPECT_FALSE(cl.next(700));
  // One settled delivery frees one place: p0 to p9 are out, so p10 must follow, and then silence
  // again.
  amqp_basic_ack(cl.raw(), 2, got[0].tag, 0);
  auto more = cl.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(more.body, "p10");
  EXPECT_FALSE(cl.next(500));
  // Multiple with tag 5 settles tags 2..5 at once: four more arrive.
  amqp_basic_ack(cl.raw(), 2, 5, 1);
  // These are p11 to p14, which bring the unacked count back to 10.
  for (int i = 0; i < 4; ++i) cl.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_FALSE(cl.next(500));
}

// More than the gateway queues for one socket (4 MiB) goes out to a consumer that reads
// late: its deliveries wait for room and resume as the socket drains, none lost or stuck.
TEST_F(RabbitmqC, ConsumerBehindTheOutputLimitGetsEverything) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("behind_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  cl.confirmSelect(1);
  constexpr int n = 200;  // 12 MB: more than the limit and the socket buffers together
  // 60000 bytes is a size the gateway accepts; the 70000 used in other tests is refused.
  const std::string body(60000, 'b');
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(cl.publish(1, "", q, body), 0);
    // Confirming one by one keeps the publishing side from building up a backlog, so only the
    // consuming side is put under pressure.
    cl.expect(AMQP_BASIC_ACK_METHOD);
  }
  cl.open(2);
  // A window above n means that prefetch never holds a delivery back; only the output limit can.
  cl.qos(2, 1000);
  ASSERT_FALSE(cl.consume(2, q).empty());
  // Not reading for a moment lets the output fill up; the test holds however long it takes.
  usleep(500000);
  for (int i = 0; i < n; ++i) {
    auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
    // The index in the message shows how far the stream got when it broke.
    ASSERT_EQ(d.body.size(), body.size()) << i;
    amqp_basic_ack(cl.raw(), 2, d.tag, 0);
  }
}

TEST_F(RabbitmqC, NackRequeuesAsRedeliveredAndRejectDrops) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("settle_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  ASSERT_EQ(cl.publish(1, "", q, "again"), 0);
  ASSERT_EQ(cl.publish(1, "", q, "gone"), 0);
  // With a window of 1 "gone" cannot be delivered until "again" has been settled, so the nack
  // always hits the first message alone.
  cl.qos(1, 1);
  ASSERT_FALSE(cl.consume(1, q).empty());
  auto d1 = cl.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(d1.body, "again");
  EXPECT_FALSE(d1.redelivered);
  // The last two arguments are multiple = 0 and requeue = 1.
  amqp_basic_nack(cl.raw(), 1, d1.tag, 0, 1);
  // Either the other message or the redelivery may come first.
  std::optional<received> red, gone;
  for (int i = 0; i < 2; ++i) {
    auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
    // Each delivery is settled inside the loop because the window of 1 would otherwise hold back
    // the second one.
    if (d.body == "again") {
      red = d;
      amqp_basic_ack(cl.raw(), 1, d.tag, 0);
    } else {
      gone = d;
      // Requeue is 0 here, so the message is dropped. The silent wait at the end checks that.
      amqp_basic_reject(cl.raw(), 1, d.tag, 0);
    }
  }
  ASSERT_TRUE(red);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(red->redelivered);
  EXPECT_FALSE(gone->redelivered);
  // The rejected message is not redelivered.
  EXPECT_FALSE(cl.next(800));
}

TEST_F(RabbitmqC, BasicGetAnswersGetOkThenGetEmpty) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("get_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  ASSERT_EQ(cl.publish(1, "", q, "one"), 0);
  // The message may take a moment to land; Get-Empty in between is allowed.
  std::optional<received> ok;
  for (int i = 0; i < 20 && !ok; ++i) {
    amqp_basic_get_t args{};
    args.queue = B(q);
    args.no_ack = 0;
    // The method is sent raw so that next() reads the answer together with its content. A
    // Get-Empty takes nothing from the queue, so trying again is harmless; 20 tries bound the
    // loop.
    ASSERT_EQ(amqp_send_method(cl.raw(), 1, AMQP_BASIC_GET_METHOD, &args), 0);
    auto r = cl.next();
    ASSERT_TRUE(r);
    if (r->id == AMQP_BASIC_GET_OK_METHOD) ok = r;
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "one");
  // The count leaves out the message just fetched, so the only message in the queue reports 0.
  EXPECT_EQ(ok->messageCount, 0u);
  EXPECT_FALSE(ok->redelivered);
  amqp_basic_ack(cl.raw(), 1, ok->tag, 0);
  amqp_basic_get_t args{};
  args.queue = B(q);
  ASSERT_EQ(amqp_send_method(cl.raw(), 1, AMQP_BASIC_GET_METHOD, &args), 0);
  cl.expect(AMQP_BASIC_GET_EMPTY_METHOD);
}

// An unroutable mandatory message produces two answers in a fixed order: the Return with its
// content, then an Ack. The Ack says that the broker has dealt with the publish, not that a queue
// holds it.
TEST_F(RabbitmqC, MandatoryUnroutableIsReturnedThenAcked) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  cl.confirmSelect(1);
  struct Case {
    const char* name;
    std::string exchange, key;
  };
  Case cases[] = {
      {"default exchange, no such queue", "", env.name("nowhere_")},
      {"default exchange, empty key", "", ""},
      {"never declared exchange", env.name("noexch_"), "k"},
  };
  // Lives outside the loop because all the cases publish on one channel, whose sequence runs on:
  // 1, 2, 3.
  std::uint64_t tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cl.publish(1, c.exchange, c.key, "lost body", true), 0);
    auto ret = cl.expect(AMQP_BASIC_RETURN_METHOD);
    EXPECT_EQ(ret.replyCode, 312);
    EXPECT_EQ(ret.replyText, "NO_ROUTE");
    EXPECT_EQ(ret.exchange, c.exchange);
    EXPECT_EQ(ret.routingKey, c.key);
    EXPECT_EQ(ret.body, "lost body");
    auto ack = cl.expect(AMQP_BASIC_ACK_METHOD);
    EXPECT_EQ(ack.tag, ++tag);
  }
}

TEST_F(RabbitmqC, OversizedBodyIsNackedAndConfirmsStayInOrder) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("big_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  cl.confirmSelect(1);
  ASSERT_EQ(cl.publish(1, "", q, "small"), 0);
  // Over the accepted size. It is sent between two good messages without waiting, so the refusal
  // has to take its turn among the confirms.
  ASSERT_EQ(cl.publish(1, "", q, std::string(70000, 'x')), 0);
  ASSERT_EQ(cl.publish(1, "", q, "small again"), 0);
  auto a = cl.expect(AMQP_BASIC_ACK_METHOD);
  // Reading Ack, Nack, Ack in this order is itself the check: a Nack that overtook the first Ack
  // would fail here. The refused publish still uses number 2, so the last one is 3.
  auto n = cl.expect(AMQP_BASIC_NACK_METHOD);
  auto b = cl.expect(AMQP_BASIC_ACK_METHOD);
  EXPECT_EQ(a.tag, 1u);
  EXPECT_EQ(n.tag, 2u);
  EXPECT_EQ(b.tag, 3u);
}

// Hundreds of publishes in flight on one channel, to two queues (two topics) and nowhere,
// with a refused one among them: every one is confirmed, in publish order, and each queue
// holds its messages in publish order. A connection dropped with publishes in flight leaves
// the gateway serving the next one.
TEST_F(RabbitmqC, PublishesInFlightAreConfirmedInOrderAcrossQueues) {
  // Declared outside the blocks because the later connections publish to the same two queues.
  auto q1 = env.name("flight_a_"), q2 = env.name("flight_b_");
  {
    client cl(env.amqpPort, env.token);
    ASSERT_TRUE(cl.ok());
    cl.open(1);
    ASSERT_EQ(cl.declareQueue(1, q1), q1);
    ASSERT_EQ(cl.declareQueue(1, q2), q2);
    cl.confirmSelect(1);
    // 301 % 3 is 1, so the refused message was meant for q2. The sequence in q1 therefore has no
    // gap.
    constexpr int n = 600, refused = 301;
    for (int i = 1; i <= n; ++i) {
      // The conditional yields a temporary string, whose life the const reference extends to the
      // end of the iteration. Keys rotate q2, nowhere, q1 for i = 1, 2, 3.
      const auto& key = i % 3 == 0 ? q1 : i % 3 == 1 ? q2 : std::string("flight_nowhere");
      // No confirm is read until all 600 are written. The publishes to nowhere are not mandatory,
      // so they bring an Ack and no Return that would upset the count.
      ASSERT_EQ(cl.publish(1, "", key, i == refused ? std::string(70000, 'x') : "m" + std::to_string(i)), 0);
    }
    for (int i = 1; i <= n; ++i) {
      // The expected number is simply i, so a combined confirm covering several publishes would
      // fail as well.
      auto r = cl.expect(i == refused ? AMQP_BASIC_NACK_METHOD : AMQP_BASIC_ACK_METHOD);
      ASSERT_EQ(r.tag, static_cast<std::uint64_t>(i));
    }
    ASSERT_FALSE(cl.consume(1, q1, true).empty());
    // q1 received the multiples of 3: m3, m6 and so on to m600, 200 messages in all.
    for (int i = 3; i <= n; i += 3) {
      auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
      ASSERT_EQ(d.body, "m" + std::to_string(i));
    }
  }
  {
    // Dropped without a close, while its publishes are on their way to the engine.
    auto c = amqp_new_connection();
    // Uses the library directly because the destructor of client would close the connection
    // politely.
    auto* sock = amqp_tcp_socket_new(c);
    ASSERT_EQ(amqp_socket_open(sock, "127.0.0.1", env.amqpPort), 0);
    ASSERT_EQ(amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "anyone", env.token.c_str()).reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(c, 1);
    amqp_confirm_select(c, 1);
    ASSERT_EQ(amqp_get_rpc_reply(c).reply_type, AMQP_RESPONSE_NORMAL);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(amqp_basic_publish(c, 1, B(""), B(q2), 0, 0, nullptr, B("dropped")), 0);
    }
    // Frees the state and closes the socket with no Connection.Close, and none of the 300 confirms
    // has been read.
    amqp_destroy_connection(c);
  }
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  cl.confirmSelect(1);
  ASSERT_EQ(cl.publish(1, "", q1, "after"), 0);
  // Sequence numbers start at 1 again on a new connection, whatever the dropped one had in flight.
  EXPECT_EQ(cl.expect(AMQP_BASIC_ACK_METHOD).tag, 1u);
}

TEST_F(RabbitmqC, ExclusiveServerNamedQueueServesAsReplyQueue) {
  // Two connections are needed because exclusivity is tied to the connection, not to the channel.
  client server(env.amqpPort, env.token), caller(env.amqpPort, env.token);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(caller.ok());
  server.open(1);
  caller.open(1);
  auto rpcq = env.name("rpc_");
  ASSERT_EQ(server.declareQueue(1, rpcq), rpcq);
  ASSERT_FALSE(server.consume(1, rpcq).empty());

  auto reply = caller.declareQueue(1, "", true, false);
  // rfind with position 0 is a prefix test. The next check adds up the 8 characters of "amq.gen_"
  // and 16 generated ones.
  ASSERT_EQ(reply.rfind("amq.gen_", 0), 0u) << reply;
  EXPECT_EQ(reply.size(), 8u + 16u);
  ASSERT_FALSE(caller.consume(1, reply, true).empty());

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  // Views reply, which has to stay alive and unchanged until the publish below has returned.
  props.reply_to = B(reply);
  props.correlation_id = amqp_cstring_bytes("42");
  ASSERT_EQ(caller.publish(1, "", rpcq, "ping", false, &props), 0);

  auto req = server.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(req.body, "ping");
  EXPECT_EQ(req.replyTo, reply);
  amqp_basic_properties_t rp{};
  rp._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
  rp.correlation_id = B(req.correlationID);
  // The reply goes through the default exchange with the queue name as key. Exclusive ownership
  // does not keep another connection from publishing to the queue.
  ASSERT_EQ(server.publish(1, "", req.replyTo, "pong", false, &rp), 0);
  amqp_basic_ack(server.raw(), 1, req.tag, 0);

  auto resp = caller.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(resp.body, "pong");
  EXPECT_EQ(resp.correlationID, "42");
  // Ephemeral deliveries carry exactly the stored properties: no delivery mode was given.
  EXPECT_EQ(resp.deliveryMode, 0);

  // Another connection may neither consume nor declare it.
  server.open(2);
  // Tried on its own channel, since the refusal closes the channel it arrives on. closeReason()
  // must come next, while this is still the latest synchronous call.
  EXPECT_TRUE(server.consume(2, reply).empty());
  EXPECT_EQ(server.closeReason(), std::make_pair(405, std::string("RESOURCE_LOCKED - exclusive queue owned by another connection")));
}

TEST_F(RabbitmqC, ChannelErrorsCarryTheirCodesAndLeaveTheConnectionUsable) {
  client cl(env.amqpPort, env.token);
  ASSERT_TRUE(cl.ok());
  auto q = env.name("errs_");
  cl.open(1);
  ASSERT_EQ(cl.declareQueue(1, q), q);
  struct Case {
    const char* name;
    // Each callback must end with the call that is refused, because closeReason() reads the reply
    // of the latest synchronous call. An ASSERT inside a callback leaves only the callback.
    std::function<void(client&, int)> call;
    int code;
    std::string text;
  };
  // Shared by two cases: the refused "headers" declare must leave the name free, so that the
  // fanout declare after it succeeds.
  auto ex = env.name("fan_");
  Case cases[] = {
      {"consumer tag reused",
       [&](client& c, int ch) {
         ASSERT_EQ(c.consume(ch, q, false, "dup"), "dup");
         EXPECT_TRUE(c.consume(ch, q, false, "dup").empty());
       },
       530, "NOT_ALLOWED - attempt to reuse consumer tag"},
      {"consume of a queue never declared",
       [&](client& c, int ch) { EXPECT_TRUE(c.consume(ch, "never_declared_q").empty()); }, 404,
       "NOT_FOUND - no topic \"never_declared_q\" in vhost \"main\""},
      {"unsupported exchange type", [&](client& c, int ch) { EXPECT_FALSE(c.declareExchange(ch, ex, "headers", false)); },
       503, "COMMAND_INVALID - exchange type headers not supported"},
      {"exchange redeclared with another type",
       [&](client& c, int ch) {
         ASSERT_TRUE(c.declareExchange(ch, ex, "fanout", false));
         EXPECT_FALSE(c.declareExchange(ch, ex, "topic", false));
       },
       406, "PRECONDITION_FAILED - inequivalent arg 'type' for exchange '" + ex + "'"},
      {"passive declare of a missing exchange",
       [&](client& c, int ch) {
         // The 1 is the passive flag: ask whether the exchange exists, without creating it.
         EXPECT_EQ(amqp_exchange_declare(c.raw(), static_cast<amqp_channel_t>(ch), B("nope_x"), B("direct"), 1, 0, 0,
                                         0, amqp_empty_table),
                   nullptr);
       },
       404, "NOT_FOUND - no exchange 'nope_x'"},
      {"transactions", [&](client& c, int ch) { EXPECT_EQ(amqp_tx_select(c.raw(), static_cast<amqp_channel_t>(ch)), nullptr); },
       540, "NOT_IMPLEMENTED - transactions"},
      {"queue name that makes no topic",
       [&](client& c, int ch) { EXPECT_EQ(c.declareQueue(ch, ".dotted"), ""); }, 506, ""},
      {"routing key that is not UTF-8",
       [&](client& c, int ch) {
         EXPECT_EQ(c.declareQueue(ch, "bad\xff"), "");
       },
       406, "PRECONDITION_FAILED - invalid UTF-8 in name or routing key"},
  };
  int ch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel per case, from 11 on, because every case ends with its channel closed by the
    // server.
    ++ch;
    cl.open(ch);
    c.call(cl, ch);
    auto [code, text] = cl.closeReason();
    EXPECT_EQ(code, c.code);
    // An empty expected text means that only the prefix is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(text.rfind("RESOURCE_ERROR - ", 0), 0u) << text;
    }
    // Answers the server's Channel.Close, which completes the handshake for that channel while the
    // connection stays open.
    amqp_channel_close_ok_t closeOk{};
    amqp_send_method(cl.raw(), static_cast<amqp_channel_t>(ch), AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
  }
  // Still usable: a channel that never saw an error answers.
  cl.open(99);
  EXPECT_EQ(cl.declareQueue(99, q), q);
}

TEST_F(RabbitmqC, SmallFrameMaxSplitsBodies) {
  client cl(env.amqpPort, env.token, 4096);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  auto q = env.name("frames_");
  ASSERT_EQ(cl.declareQueue(1, q), q);
  std::string body(60000, 'b');
  // A distinct last byte makes a tail that is lost or out of place visible in the comparison.
  body[59999] = 'E';
  ASSERT_EQ(cl.publish(1, "", q, body), 0);
  ASSERT_FALSE(cl.consume(1, q, true).empty());
  auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(d.body, body);
  // A frame spends 8 bytes on framing, so 4096 leaves 4088 for the body. 14 full frames carry
  // 57232 bytes and a 15th carries the remaining 2768.
  EXPECT_EQ(d.bodyFrames, 15);
}

// Bad bytes end only the connection that sent them.
TEST_F(RabbitmqC, MalformedFramesEndOnlyTheirConnection) {
  client good(env.amqpPort, env.token);
  ASSERT_TRUE(good.ok());
  good.open(1);
  auto q = env.name("iso_");
  ASSERT_EQ(good.declareQueue(1, q), q);

  struct Case {
    const char* name;
    std::string bytes;
    std::string wantPrefix;  // what the server sends back before closing
  };
  // The length is given because the literal contains zero bytes, at which the plain constructor
  // would stop.
  std::string header = std::string("AMQP\x00\x00\x09\x01", 8);
  Case cases[] = {
      {"HTTP instead of AMQP", "GET / HTTP/1.1\r\n\r\n", std::string("AMQP\x00\x00\x09\x01", 8)},
      {"garbage after the header", header + std::string(64, '\xee'), std::string("\x01\x00\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(env.amqpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    // Bounds each read to 10 seconds, so a server that neither answers nor closes cannot hang the
    // test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      // Ends on the peer's close, on an error and on the receive timeout alike; what arrived
      // before is judged below.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix);
  }
  // The other connection goes on.
  good.confirmSelect(1);
  // Uses the channel and queue set up before the bad bytes were sent, so it shows that the
  // existing session survived and not just that a new one can be opened.
  ASSERT_EQ(good.publish(1, "", q, "still here"), 0);
  good.expect(AMQP_BASIC_ACK_METHOD);
}

TEST_F(RabbitmqC, EphemeralRingKeepsTheNewest4096) {
  client owner(env.amqpPort, env.token);
  ASSERT_TRUE(owner.ok());
  owner.open(1);
  auto q = env.name("eph.ring.");
  // Declared auto-delete and not exclusive, which lets the second connection consume from it
  // below.
  ASSERT_EQ(owner.declareQueue(1, q, false, true), q);
  owner.confirmSelect(1);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(owner.publish(1, "", q, std::to_string(i)), 0);
  // All 5000 publishes are confirmed, including those whose messages the ring has since pushed
  // out.
  for (int i = 1; i <= 5000; ++i) EXPECT_EQ(owner.expect(AMQP_BASIC_ACK_METHOD).tag, static_cast<std::uint64_t>(i));

  // Basic.Get takes the oldest kept message at once.
  amqp_basic_get_t get{};
  get.queue = B(q);
  ASSERT_EQ(amqp_send_method(owner.raw(), 1, AMQP_BASIC_GET_METHOD, &get), 0);
  auto first = owner.expect(AMQP_BASIC_GET_OK_METHOD);
  // 5000 published minus 4096 kept leaves 0 to 903 dropped, so 904 is the oldest one left.
  EXPECT_EQ(first.body, "904");
  // The count is 0 here although 4095 messages remain, so it cannot be used to measure an
  // ephemeral queue.
  EXPECT_EQ(first.messageCount, 0u);
  EXPECT_FALSE(first.redelivered);
  // Acknowledging an ephemeral delivery is accepted and changes nothing.
  amqp_basic_ack(owner.raw(), 1, first.tag, 0);

  // A consumer on another connection gets the rest in order.
  client other(env.amqpPort, env.token);
  ASSERT_TRUE(other.ok());
  other.open(1);
  ASSERT_FALSE(other.consume(1, q, true).empty());
  // 905 to 4999 are the 4095 messages left after the Get, so a gap or a repeat fails at once.
  for (int i = 905; i < 5000; ++i) {
    auto d = other.expect(AMQP_BASIC_DELIVER_METHOD);
    ASSERT_EQ(d.body, std::to_string(i));
  }
  // Reuses the argument struct; its queue field still views q, which is alive until the test ends.
  ASSERT_EQ(amqp_send_method(other.raw(), 1, AMQP_BASIC_GET_METHOD, &get), 0);
  other.expect(AMQP_BASIC_GET_EMPTY_METHOD);
}

TEST_F(RabbitmqC, AutoDeleteQueueEndsWithItsCreator) {
  auto q = env.name("eph_ad_");
  client consumerConn(env.amqpPort, env.token);
  ASSERT_TRUE(consumerConn.ok());
  consumerConn.open(1);
  {
    // The scope matters: leaving it closes the connection that the queue's life depends on.
    client creator(env.amqpPort, env.token);
    ASSERT_TRUE(creator.ok());
    creator.open(1);
    ASSERT_EQ(creator.declareQueue(1, q, false, true), q);
    ASSERT_FALSE(consumerConn.consume(1, q, true).empty());
    creator.confirmSelect(1);
    // Mandatory, so a missing queue would show as a Return in place of the Ack expected next.
    ASSERT_EQ(creator.publish(1, "", q, "while alive", true), 0);
    creator.expect(AMQP_BASIC_ACK_METHOD);
    EXPECT_EQ(consumerConn.expect(AMQP_BASIC_DELIVER_METHOD).body, "while alive");
  }
  // The creator is gone, and its queue with it: a mandatory publish comes back.
  client pub(env.amqpPort, env.token);
  ASSERT_TRUE(pub.ok());
  pub.open(1);
  pub.confirmSelect(1);
  std::optional<received> ret;
  // Tries up to 50 times, because the queue may outlive the creator's close by a moment.
  for (int i = 0; i < 50 && !ret; ++i) {
    ASSERT_EQ(pub.publish(1, "", q, "after", true), 0);
    auto r = pub.next();
    ASSERT_TRUE(r);
    if (r->id == AMQP_BASIC_RETURN_METHOD) {
      ret = r;
      // The Return is followed by its own Ack, which is read here to leave the connection with
      // nothing pending.
      pub.expect(AMQP_BASIC_ACK_METHOD);
    } else {
      usleep(20000);  // the creator's shutdown may still be running
    }
  }
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->replyCode, 312);
  EXPECT_FALSE(consumerConn.next(300));
}

// Builds one AMQP frame by hand: type, 16-bit channel, 32-bit payload size, payload, end octet,
// with numbers in big-endian order. A 4097-byte payload gets the size bytes 00 00 10 01. The end
// octet is a parameter so that a test can send a wrong one.
std::string rawFrame(std::uint8_t typ, std::uint16_t ch, const std::string& payload, char end = '\xce') {
  std::string f;
  f.push_back(static_cast<char>(typ));
  f.push_back(static_cast<char>(ch >> 8));
  f.push_back(static_cast<char>(ch));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<char>(n >> sh));
  return f + payload + end;
}

// Frames no client library would send, written straight onto a logged-in connection.
TEST_F(RabbitmqC, RawFramesGetTheProtocolsAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    amqp_method_number_t want;  // 0: the connection just ends
    int code;
    std::string text;
  };
  // Payloads holding zero bytes are given with their length. The two method frames use class 99
  // and class 85 with method 20, on channel 3, which was never opened, and are still answered on
  // the channel level.
  Case cases[] = {
      {"frame type 4", rawFrame(4, 0, ""), AMQP_CONNECTION_CLOSE_METHOD, 505, "UNEXPECTED_FRAME"},
      {"unknown class", rawFrame(1, 3, std::string("\x00\x63\x00\x0a", 4)), AMQP_CHANNEL_CLOSE_METHOD, 503,
       "COMMAND_INVALID"},
      {"confirm method other than select", rawFrame(1, 3, std::string("\x00\x55\x00\x14", 4)),
       AMQP_CHANNEL_CLOSE_METHOD, 503, "COMMAND_INVALID"},
      {"frame over the negotiated 4096", rawFrame(3, 1, std::string(4097, 'x')), 0, 0, ""},
      {"bad end octet", rawFrame(8, 0, "", '\x00'), 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, since some of these frames end it. The proposed 4096 makes the
    // 4097-byte payload too large.
    client cl(env.amqpPort, env.token, 4096);
    ASSERT_TRUE(cl.ok());
    // Writing to the socket itself goes around the library's own framing, while next() still reads
    // the answer through the library.
    int fd = amqp_get_sockfd(cl.raw());
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    auto r = cl.next(10000);
    if (c.want == 0) {
      // The message is evaluated only when the expectation fails, that is when r holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(r) << "got " << amqp_method_name(r->id);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.want);
    EXPECT_EQ(r->replyCode, c.code);
    EXPECT_EQ(r->replyText, c.text);
  }
}

TEST_F(RabbitmqC, DurableBindingSurvivesRestart) {
  auto ex = env.name("dur_ex_");
  auto q = env.name("dur_q_");
  {
    // Scoped so that the connection is closed before the gateway is replaced.
    client cl(env.amqpPort, env.token);
    ASSERT_TRUE(cl.ok());
    cl.open(1);
    ASSERT_TRUE(cl.declareExchange(1, ex, "topic", true));
    ASSERT_EQ(cl.declareQueue(1, q), q);
    ASSERT_TRUE(cl.bind(1, q, ex, "a"));
    // A second binding, made only to be removed again: the restart has to restore "a" without
    // bringing this one back.
    ASSERT_TRUE(cl.bind(1, q, ex, ""));
    amqp_queue_unbind(cl.raw(), 1, B(q), B(ex), B(""), amqp_empty_table);
    cl.expectNormal("unbind");
  }
  auto port = env.restart();
  ASSERT_NE(port, 0);
  // Connects to the port that restart() answered, since the new gateway listens there.
  client cl(port, env.token);
  ASSERT_TRUE(cl.ok());
  cl.open(1);
  cl.confirmSelect(1);
  ASSERT_EQ(cl.publish(1, ex, "a", "after restart", true), 0);
  ASSERT_EQ(cl.publish(1, ex, "", "unbound key", true), 0);
  cl.expect(AMQP_BASIC_ACK_METHOD);
  // The order read is Ack for "a", then Return and Ack for the empty key. Both publishes are
  // mandatory, so a lost binding for "a" would show as a Return first.
  auto ret = cl.expect(AMQP_BASIC_RETURN_METHOD);
  EXPECT_EQ(ret.body, "unbound key");
  cl.expect(AMQP_BASIC_ACK_METHOD);
  ASSERT_FALSE(cl.consume(1, q, true).empty());
  // An Ack alone would not prove storage in the right queue, so the message is also read back from
  // q.
  auto d = cl.expect(AMQP_BASIC_DELIVER_METHOD);
  EXPECT_EQ(d.body, "after restart");
}

}  // namespace
}  // namespace ravo::amqptest
