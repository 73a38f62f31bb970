// The process-wide slot of the running GameStream host: a non-owning reference that lookups
// never create, and the signaling id handed only to a ready host.

#include "gamestream_api/current_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "logging/setup.h"
#include "runtime/runtime.h"

namespace gamestream_host {
namespace {

std::optional<std::string> id_of(GameStreamHost& host) {
  std::lock_guard l(host.signaling_host_id_mu);
  return host.signaling_host_id;
}

TEST(CurrentHost, HoldsNoHostOfItsOwnAndForgetsADroppedOne) {
  EXPECT_EQ(current_host(), nullptr) << "nothing published yet";
  auto host = std::make_shared<GameStreamHost>();
  publish_current_host(host);
  EXPECT_EQ(current_host(), host);
  auto newer = std::make_shared<GameStreamHost>();
  publish_current_host(newer);
  EXPECT_EQ(current_host(), newer);
  newer.reset();
  EXPECT_EQ(current_host(), nullptr) << "a dropped host counts as absent";
  publish_current_host(host);
  publish_current_host(nullptr);
  EXPECT_EQ(current_host(), nullptr);
}

TEST(CurrentHost, TheSignalingIdReachesOnlyAReadyHostAndOnlyAValidOne) {
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt;
  auto host = std::make_shared<GameStreamHost>();
  publish_current_host(host);
  rt.block_on(set_signaling_host_id_if_running("early"));
  EXPECT_EQ(id_of(*host), std::nullopt) << "not ready yet";

  host->ready->store(true);
  rt.block_on(set_signaling_host_id_if_running("host-1:a.b_c"));
  EXPECT_EQ(id_of(*host), "host-1:a.b_c");
  for (const auto& bad : std::vector<std::string>{"", std::string(129, 'a'), "a b", "id/1", "é"}) {
    rt.block_on(set_signaling_host_id_if_running(bad));
    EXPECT_EQ(id_of(*host), "host-1:a.b_c") << "kept after " << bad;
  }
  auto lines = capture.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN velmora_host::gamestream_host: Rejected invalid signaling host ID"),
            5);
  EXPECT_TRUE(is_valid_id(std::string(128, 'Z')));
  publish_current_host(nullptr);
  rt.block_on(set_signaling_host_id_if_running("later"));  // no host: nothing to do, nothing fails
}

}  // namespace
}  // namespace gamestream_host
