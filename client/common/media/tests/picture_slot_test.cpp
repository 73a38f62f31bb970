// The latest-picture slot: leases keep their picture while newer ones arrive, a publish never
// waits for a reader, and with every spare leased the new picture is dropped.

#include <gtest/gtest.h>

#include "media/picture_slot.h"
#include "test_support/media.h"

namespace media {
namespace {

// Publishes each decoded picture into the slot.
class Publish final : public PictureSink {
 public:
  explicit Publish(PictureSlot& slot) : slot_(slot) {}
  void picture(Picture& p) override { results.push_back(slot_.publish(p)); }
  std::vector<bool> results;

 private:
  PictureSlot& slot_;
};

TEST(PictureSlot, LeasesKeepTheirPictureAndAFullSlotDropsTheNewest) {
  auto units = test_support::encode_video("libx264", 128, 96, 8, 8);
  auto decoder = VideoDecoder::open({});
  ASSERT_TRUE(decoder.ok());
  PictureSlot slot;
  EXPECT_FALSE(slot.latest());
  Publish sink(slot);
  std::vector<PictureSlot::Lease> held;
  auto next = [&, i = 0]() mutable {
    ASSERT_TRUE((*decoder)->decode(units[i].data, i, 1, sink).ok());
    ++i;
  };
  // Three pictures leased as they come, a fourth published: every entry is taken.
  for (int i = 0; i < 3; ++i) {
    next();
    held.push_back(slot.latest());
  }
  next();
  EXPECT_EQ(sink.results, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(slot.latest().counter(), 4u);
  next();  // no spare: dropped, the fourth stays the latest
  EXPECT_FALSE(sink.results.back());
  EXPECT_EQ(slot.published(), 4u);
  EXPECT_EQ(slot.dropped(), 1u);
  EXPECT_EQ(slot.latest().counter(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& lease = held[static_cast<std::size_t>(i)];
    EXPECT_EQ(lease.counter(), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(lease->width(), 128);
    EXPECT_EQ(lease->format(), PixelFormat::I420);
    EXPECT_LT(test_support::pattern_distance(lease->plane(0), lease->stride(0), 128, 96, i), 4.0) << "lease " << i;
  }
  held.erase(held.begin());  // one entry free again
  next();
  EXPECT_TRUE(sink.results.back());
  auto latest = slot.latest();
  EXPECT_EQ(latest.counter(), 5u);
  EXPECT_LT(test_support::pattern_distance(latest->plane(0), latest->stride(0), 128, 96, 5), 4.0);
  slot.clear();
  EXPECT_TRUE(slot.latest()) << "a leased picture stays";
  latest = {};
  held.clear();
  slot.clear();
  EXPECT_FALSE(slot.latest());
}

// The reader is woken for each picture taken, not for one dropped, and never by a listener it
// has replaced.
TEST(PictureSlot, TheListenerHearsEachPictureTakenAndNothingOnceReplaced) {
  auto units = test_support::encode_video("libx264", 64, 48, 6, 6);
  auto decoder = VideoDecoder::open({});
  ASSERT_TRUE(decoder.ok());
  PictureSlot slot;
  Publish sink(slot);
  int heard = 0, after = 0;
  slot.set_listener([&] { ++heard; });
  std::vector<PictureSlot::Lease> held;
  for (int i = 0; i < 5; ++i) {  // the fifth finds every entry leased
    ASSERT_TRUE((*decoder)->decode(units[i].data, i, 1, sink).ok());
    held.push_back(slot.latest());
  }
  EXPECT_EQ(sink.results, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(heard, 4);
  held.clear();
  slot.set_listener([&] { ++after; });
  ASSERT_TRUE((*decoder)->decode(units[5].data, 5, 1, sink).ok());
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(after, 1);
  slot.set_listener({});
  slot.clear();
}

}  // namespace
}  // namespace media
