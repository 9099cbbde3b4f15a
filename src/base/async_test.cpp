#include "base/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace ravo::base {
namespace {

TEST(Shards, NextShardTakesEveryShardInTurnAndLeavesOtherContextsAlone) {
  Runtime rt(3);
  std::set<asio::io_context*> seen;
  asio::io_context* first = nullptr;
  for (int i = 0; i < 6; ++i) {
    auto* io = IoContextOf(NextShard(rt.Executor()));
    ASSERT_NE(io, nullptr);
    if (i == 0) first = io;
    if (i == 3) {
      EXPECT_EQ(io, first) << "the fourth pick of three shards starts the round again";
    }
    seen.insert(io);
  }
  EXPECT_EQ(seen.size(), 3u);
  // A strand of a shard counts as that shard's runtime too.
  EXPECT_TRUE(seen.contains(IoContextOf(NextShard(MakeStrand(rt.Executor())))));

  asio::io_context own;
  EXPECT_EQ(IoContextOf(NextShard(own.get_executor())), &own);
  EXPECT_EQ(IoContextOf(ShardOf(MakeStrand(own.get_executor()), rt.Executor())), &own);
}

TEST(Shards, ShardForKeepsANameOnOneShardAndStepsAsideFromTheOneToAvoid) {
  Runtime rt(3);
  std::set<asio::io_context*> used;
  for (int i = 0; i < 64; ++i) {
    const std::string key = "main/topic/sub" + std::to_string(i);
    auto* io = IoContextOf(ShardFor(rt.Executor(), key));
    ASSERT_NE(io, nullptr);
    used.insert(io);
    // The same name from any shard (or a strand of one) maps to the same shard.
    EXPECT_EQ(IoContextOf(ShardFor(MakeStrand(NextShard(rt.Executor())), key)), io);
    // Asked to avoid the shard it maps to, it takes another; any other shard to avoid
    // changes nothing.
    auto* aside = IoContextOf(ShardFor(rt.Executor(), key, io->get_executor()));
    EXPECT_NE(aside, io);
    EXPECT_NE(aside, nullptr);
    for (int j = 0; j < 3; ++j) {
      auto other = NextShard(rt.Executor());
      if (IoContextOf(other) == io) continue;
      EXPECT_EQ(IoContextOf(ShardFor(rt.Executor(), key, other)), io);
    }
  }
  EXPECT_EQ(used.size(), 3u) << "64 names spread over every shard";

  // Outside a runtime there is one context to give.
  asio::io_context own;
  EXPECT_EQ(IoContextOf(ShardFor(own.get_executor(), "x", own.get_executor())), &own);
  Runtime one(1);
  EXPECT_EQ(IoContextOf(ShardFor(one.Executor(), "x", one.Executor())), &one.Context());
}

TEST(Shards, EachShardRunsOnAThreadOfItsOwn) {
  Runtime rt(3);
  rt.Start();
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    auto ex = NextShard(rt.Executor());
    auto id = asio::post(ex, asio::use_future([] { return std::this_thread::get_id(); })).get();
    // The same shard always runs on the same thread.
    EXPECT_EQ(asio::post(ex, asio::use_future([] { return std::this_thread::get_id(); })).get(), id);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
}

// A task on one shard waiting on a timer of another, left running when the runtime goes: the
// shards' handlers and I/O objects refer to each other, and tearing one shard down whole
// before the next would free a timer service that a handler still to be destroyed uses.
asio::awaitable<void> waitOn(std::shared_ptr<asio::steady_timer> t) {
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Shards, ARuntimeGoesWithTasksWaitingAcrossShards) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(2);
    rt.Start();
    auto a = NextShard(rt.Executor());
    auto b = NextShard(rt.Executor());
    ASSERT_NE(IoContextOf(a), IoContextOf(b));
    for (int i = 0; i < 4; ++i) {
      auto onA = std::make_shared<asio::steady_timer>(a, Clock::time_point::max());
      auto onB = std::make_shared<asio::steady_timer>(b, Clock::time_point::max());
      Spawn(MakeStrand(b), waitOn(onA), "waits on a");
      Spawn(MakeStrand(a), waitOn(onB), "waits on b");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace ravo::base
