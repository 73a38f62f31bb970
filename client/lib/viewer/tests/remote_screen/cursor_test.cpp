#include "remote_cursor.h"

#include <gtest/gtest.h>

namespace app {
namespace {

CursorData shape(int type, int w, int h, QByteArray bytes) {
  CursorData c;
  c.shapeType = type;
  c.width = w;
  c.height = h;
  c.shapeData = bytes;
  return c;
}

TEST(RemoteCursor, MonochromeMasksBecomeBlackWhiteClearAndHalfBlack) {
  // 32 wide, 64 high: two 32x32 masks, 4 bytes a row.
  QByteArray bytes(4 * 64, '\0');
  bytes[0] = char(0x30);       // AND: pixels 2 and 3 of row 0 set
  bytes[32 * 4] = char(0x50);  // XOR: pixels 1 and 3 of row 0 set
  auto image = createCursorImage(shape(1, 32, 64, bytes));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), QSize(32, 32));
  EXPECT_EQ(image->pixelColor(0, 0), QColor(0, 0, 0, 255));        // AND 0, XOR 0
  EXPECT_EQ(image->pixelColor(1, 0), QColor(255, 255, 255, 255));  // AND 0, XOR 1
  EXPECT_EQ(image->pixelColor(2, 0), QColor(0, 0, 0, 0));          // AND 1, XOR 0
  EXPECT_EQ(image->pixelColor(3, 0), QColor(0, 0, 0, 128));        // AND 1, XOR 1
}

TEST(RemoteCursor, ColourShapesSwapToRgbaAndBadShapesGiveNoImage) {
  QByteArray bgra(32 * 32 * 4, '\0');
  bgra[0] = char(10), bgra[1] = char(20), bgra[2] = char(30), bgra[3] = char(40);
  auto image = createCursorImage(shape(2, 32, 32, bgra));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelColor(0, 0), QColor(30, 20, 10, 40));
  EXPECT_TRUE(createCursorImage(shape(4, 32, 32, bgra)));

  struct Case {
    const char* what;
    CursorData cursor;
  };
  CursorData none;
  const Case refused[] = {
      {"4,095 bytes for 32x32", shape(2, 32, 32, QByteArray(4095, '\0'))},
      {"no shape bytes", none},
      {"empty shape", shape(2, 32, 32, QByteArray())},
      {"zero width", shape(2, 0, 32, bgra)},
      {"negative height", shape(2, 32, -2, bgra)},
      {"wider than 512", shape(2, 513, 1, QByteArray(513 * 4, '\0'))},
      {"huge sides overflow nothing", shape(2, 1 << 30, 1 << 30, bgra)},
      {"odd monochrome height", shape(1, 8, 3, QByteArray(3, '\0'))},
      {"monochrome masks short", shape(1, 32, 64, QByteArray(255, '\0'))},
      {"unknown type", shape(3, 32, 32, bgra)},
  };
  for (const Case& c : refused) EXPECT_FALSE(createCursorImage(c.cursor)) << c.what;
}

}  // namespace
}  // namespace app
