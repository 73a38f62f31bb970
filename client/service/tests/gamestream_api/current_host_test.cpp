// The process-wide slot of the running GameStream host: a non-owning reference that lookups
// never create.

#include "gamestream_api/current_host.h"

#include <gtest/gtest.h>

namespace gamestream_host {
namespace {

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

TEST(CurrentHost, AWithdrawnHostLeavesOnlyItsOwnPlace) {
  auto old = std::make_shared<GameStreamHost>();
  auto newer = std::make_shared<GameStreamHost>();
  publish_current_host(newer);
  withdraw_current_host(old);  // a replaced host's teardown
  EXPECT_EQ(current_host(), newer);
  withdraw_current_host(newer);
  EXPECT_EQ(current_host(), nullptr);
}

}  // namespace
}  // namespace gamestream_host
