// The media peer table's operations as the launch, the control channel and teardown use them.

#include <gtest/gtest.h>

#include "gamestream_host/peer_table.h"
#include "ports_support.h"

namespace gamestream_host {
namespace {

using boost::asio::ip::make_address;

using testing::ep;

TEST(MediaPeerTable, ControlSourceSetsTheIpOnceAndAChangedIpDropsTheCells) {
  MediaPeerTable t;
  PeerEntry e;
  auto video = e.video, audio = e.audio;
  t.insert(7, e);
  EXPECT_FALSE(peer_ip_matches(t, 7, make_address("10.0.0.5")));

  t.record_control_source(7, ep("10.0.0.5", 4000));
  EXPECT_TRUE(peer_ip_matches(t, 7, make_address("10.0.0.5")));
  video->set(ep("10.0.0.5", 5000));
  audio->set(ep("10.0.0.5", 5001));

  // Same IP from another port: the cells stay.
  t.record_control_source(7, ep("10.0.0.5", 4001));
  EXPECT_EQ(t.find(7)->control_endpoint, ep("10.0.0.5", 4001));
  EXPECT_TRUE(video->get());

  // A new IP replaces the old one and the media waits for the next punch.
  t.record_control_source(7, ep("10.0.0.6", 4001));
  EXPECT_FALSE(peer_ip_matches(t, 7, make_address("10.0.0.5")));
  EXPECT_TRUE(peer_ip_matches(t, 7, make_address("10.0.0.6")));
  EXPECT_FALSE(video->get());
  EXPECT_FALSE(audio->get());

  // No entry: nothing happens.
  t.record_control_source(8, ep("10.0.0.6", 1));
  EXPECT_FALSE(t.find(8));
}

TEST(MediaPeerTable, IpMatchWantsTheSameFamily) {
  MediaPeerTable t;
  t.insert(1, {});
  t.record_control_source(1, ep("10.0.0.5", 1));
  EXPECT_FALSE(peer_ip_matches(t, 1, make_address("::ffff:10.0.0.5")));
  EXPECT_FALSE(peer_ip_matches(t, 2, make_address("10.0.0.5")));
  t.insert(2, {});
  t.record_control_source(2, ep("fd00::1", 1));
  EXPECT_TRUE(peer_ip_matches(t, 2, make_address("fd00::1")));
}

TEST(MediaPeerTable, DeactivateRemoveAndClearEmptyTheCells) {
  MediaPeerTable t;
  PeerEntry a, b, c;
  for (auto* e : {&a, &b, &c}) {
    e->video->set(ep("10.0.0.1", 1));
    e->audio->set(ep("10.0.0.1", 2));
  }
  t.insert(1, a);
  t.insert(2, b);
  t.insert(3, c);

  deactivate_session_peer(t, 1);
  deactivate_session_peer(t, 99);
  ASSERT_TRUE(t.find(1));
  EXPECT_FALSE(t.find(1)->active);
  EXPECT_FALSE(a.video->get());
  EXPECT_FALSE(a.audio->get());
  EXPECT_TRUE(t.find(2)->active);

  t.remove(2);
  t.remove(99);
  EXPECT_FALSE(t.find(2));
  EXPECT_FALSE(b.video->get());
  EXPECT_FALSE(b.audio->get());

  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(c.video->get());
  EXPECT_FALSE(c.audio->get());
}

}  // namespace
}  // namespace gamestream_host
