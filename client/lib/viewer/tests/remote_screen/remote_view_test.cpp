#include "input_channel_contract.h"
#include "remote_view_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app {
namespace {

TEST(RemoteViewTransform, FitsTheVideoInTheViewAndNormalisesPoints) {
  auto r = RemoteViewTransform::fittedVideoRect({1000, 500}, {1920, 1080});
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->left(), 55.56, 0.01);
  EXPECT_NEAR(r->right(), 944.44, 0.01);
  EXPECT_EQ(r->top(), 0);
  EXPECT_EQ(r->bottom(), 500);
  auto tall = RemoteViewTransform::fittedVideoRect({800, 800}, {1920, 1080});
  ASSERT_TRUE(tall);
  EXPECT_DOUBLE_EQ(tall->top(), 175);
  EXPECT_DOUBLE_EQ(tall->height(), 450);

  struct Case {
    QPointF point;
    QSizeF view, video;
    std::optional<QPointF> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{500, 250}, {1000, 500}, {1920, 1080}, QPointF(0.5, 0.5)},
      {{10, 250}, {1000, 500}, {1920, 1080}, QPointF(0, 0.5)},  // in the bar: the edge
      {{990, 600}, {1000, 500}, {1920, 1080}, QPointF(1, 1)},
      {{400, 100}, {800, 800}, {1920, 1080}, QPointF(0.5, 0)},
      {{5, 5}, {0, 0}, {1920, 1080}, std::nullopt},
      {{5, 5}, {1000, 500}, {1920, 0}, std::nullopt},
      {{5, 5}, {1000, -1}, {1920, 1080}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = RemoteViewTransform::identity().toRemoteNormalized(c.point, c.video, c.view);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.point.x() << "," << c.point.y();
    if (got) {
      EXPECT_NEAR(got->x(), c.expected->x(), 1e-9);
      EXPECT_NEAR(got->y(), c.expected->y(), 1e-9);
    }
  }
  // A NaN size is not "zero or negative": a rectangle comes out (of NaNs).
  EXPECT_TRUE(RemoteViewTransform::fittedVideoRect({nan, 500}, {1920, 1080}).has_value());
  EXPECT_TRUE(RemoteViewTransform::identity().isIdentity());
  EXPECT_FALSE(RemoteViewTransform(2.0, {}).isIdentity());
  EXPECT_EQ(RemoteViewTransform::identity().toString(), "RemoteViewTransform(scale: 1.00, offset: Offset(0.0, 0.0))");
}

TEST(RemotePointerButtonTracker, ReportsTheButtonThatChanged) {
  RemotePointerButtonTracker t;
  EXPECT_EQ(t.press(0x1), 0);
  EXPECT_EQ(t.press(0x1 | 0x2), 1);        // the newly pressed secondary
  EXPECT_EQ(t.release(0x1), 1);            // the secondary let go, primary held
  EXPECT_EQ(t.press(0x1 | 0x2 | 0x4), 1);  // two new ones: the first of them
  EXPECT_EQ(t.release(0), 0);              // a cancel: first held
  EXPECT_EQ(t.release(0), 0);              // nothing recognisable released
  EXPECT_EQ(t.press(0x8), 0);              // a side button is none of the three
  RemotePointerButtonTracker held;
  held.press(0x1 | 0x2);
  EXPECT_EQ(held.press(0x1 | 0x2 | 0x4), 2);
}

}  // namespace
}  // namespace app
