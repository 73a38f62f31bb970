// The awaitable forms on an io_context: a whole negotiation and a channel message in one
// coroutine, with every event on the io_context's thread.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "rtc/asio.h"

namespace rtc {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

TEST(Asio, NegotiatesAndExchangesAMessageInACoroutine) {
  asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  Api api = Api::with_defaults();
  auto a = api.new_peer_connection({}, asio_executor(io.get_executor())).value();
  auto b = api.new_peer_connection({}, asio_executor(io.get_executor())).value();
  // Both sides wait for the other's description before taking candidates.
  std::vector<IceCandidateInit> to_a, to_b;
  bool a_ready = false, b_ready = false;
  a->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    if (!c) return;
    if (b_ready)
      b->add_ice_candidate(*c, [](base::Status) {});
    else
      to_b.push_back(*c);
  });
  b->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    if (!c) return;
    if (a_ready)
      a->add_ice_candidate(*c, [](base::Status) {});
    else
      to_a.push_back(*c);
  });
  auto ch = a->create_data_channel("input-reliable").value();
  std::string got;
  bool done = false;
  b->on_data_channel([&](std::shared_ptr<DataChannel> c) {
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    c->on_message([&, c](DataChannelMessage m) {
      got = std::string(m.text());
      done = true;
    });
  });
  ch->on_open([&] { EXPECT_TRUE(ch->send_text("over asio").ok()); });

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto offer = co_await async_create_offer(*a, use_awaitable);
        EXPECT_TRUE(offer.ok());
        EXPECT_TRUE((co_await async_set_local_description(*a, *offer, use_awaitable)).ok());
        EXPECT_TRUE((co_await async_set_remote_description(*b, *offer, use_awaitable)).ok());
        b_ready = true;
        for (auto& c : to_b) EXPECT_TRUE((co_await async_add_ice_candidate(*b, c, use_awaitable)).ok());
        auto answer = co_await async_create_answer(*b, use_awaitable);
        EXPECT_TRUE(answer.ok());
        EXPECT_TRUE((co_await async_set_local_description(*b, *answer, use_awaitable)).ok());
        EXPECT_TRUE((co_await async_set_remote_description(*a, *answer, use_awaitable)).ok());
        a_ready = true;
        for (auto& c : to_a) EXPECT_TRUE((co_await async_add_ice_candidate(*a, c, use_awaitable)).ok());
        asio::steady_timer t(io);
        for (int i = 0; i < 500 && !done; ++i) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(use_awaitable);
        }
        auto report = co_await async_get_stats(*a, use_awaitable);
        EXPECT_FALSE(report.of_type("peer-connection").empty());
        co_await async_close(*a, use_awaitable);
        co_await async_close(*b, use_awaitable);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "over asio");
}

// A closed connection's pipeline is torn down on a thread of its own and then posts its
// completion; the loop (here a strand of a context that is gone by then) may end first.
TEST(Asio, AConnectionClosedAsItsContextEndsPostsNothingAfterIt) {
  Api api = Api::with_defaults();
  std::optional<Executor> kept;
  bool completed = false;
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto pc = api.new_peer_connection({}, asio_executor(strand)).value();
    ASSERT_TRUE(pc->create_data_channel("input-reliable").ok());
    pc->close([&] { completed = true; });
    kept = asio_executor(strand);
  }
  kept->post([&] { completed = true; });
  kept.reset();
  for (int i = 0; i < 500 && live_pipeline_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(live_pipeline_count(), 0u);
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace rtc
