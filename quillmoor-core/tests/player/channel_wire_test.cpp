/*
 * Tests the bounded channels that carry player messages in memory, and the wire that joins two of
 * them. Everything runs on one io_context driven by the test thread, so the tests decide when a
 * sender or receiver makes progress.
 */
#include "quillmoor/player/channel_wire.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quillmoor::player {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // run() leaves the context stopped when its work is done, and a stopped context would not run
  // the next task.
  io.restart();
  io.run();
  return done.get();
}

TEST(ChannelWire, FullChannelTimesOutAndDropsBothWays) {
  asio::io_context io;
  auto from_peer = std::make_shared<WireChannel>(io.get_executor(), 2);
  auto to_peer = std::make_shared<WireChannel>(io.get_executor(), 2);
  // The wire sends into `to_peer`, which holds two messages. The flag in send() selects the kind:
  // true gives text, false gives binary.
  ChannelWire wire(from_peer, to_peer);
  // A peer that does not read: two fit, the third outlasts its limit.
  EXPECT_TRUE(run(io, wire.send(true, "a", 1h)));
  EXPECT_TRUE(run(io, wire.send(false, "b", 1h)));
  EXPECT_FALSE(run(io, wire.send(true, "c", 10ms)));
  // The drop closed both channels; the peer still gets what was queued.
  EXPECT_FALSE(run(io, from_peer->send(WireMessage{WireMessage::text, "late"})));
  auto first = run(io, to_peer->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, WireMessage::text);
  EXPECT_EQ(first->data, "a");
  auto second = run(io, to_peer->receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, WireMessage::binary);
  EXPECT_FALSE(run(io, to_peer->receive()));
}

TEST(ChannelWire, CloseWakesAWaitingSender) {
  asio::io_context io;
  WireChannel channel(io.get_executor(), 1);
  auto put = asio::co_spawn(io, channel.send(WireMessage{WireMessage::text, "one"}), asio::use_future);
  auto waiting = asio::co_spawn(io, channel.send(WireMessage{WireMessage::text, "two"}), asio::use_future);
  // Runs one handler, then whatever else is ready without blocking. The first message fills the
  // only slot, so the second sender is left suspended.
  io.run_one();
  io.poll();
  EXPECT_TRUE(put.get());
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  channel.close();
  io.restart();
  io.run();
  EXPECT_FALSE(waiting.get());
  auto left = run(io, channel.receive());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->data, "one");
}

}  // namespace
}  // namespace quillmoor::player
