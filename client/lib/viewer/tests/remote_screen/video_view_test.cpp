// The video view draws the session's latest picture contained in its area, and a new picture
// replaces the old one.
#include "remote_video_view.h"

#include <QCoreApplication>
#include <QImage>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/picture_slot.h"
#include "media/video_decoder.h"
#include "test_support/eventually.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// One H.264 key frame of a 320x180 picture: left half `left`, right half `right` (ffmpeg).
std::vector<std::uint8_t> encodedPicture(const char* left, const char* right) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-view-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / (std::string(left) + "-" + right + ".h264");
  std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i color=c=" + std::string(left) + ":s=160x180 -f lavfi -i color=c=" + right +
      ":s=160x180 -filter_complex hstack -frames:v 1 -c:v libx264 -tune zerolatency -pix_fmt yuv420p -f h264 " +
      out.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);
  return bytes;
}

struct SlotSink : media::PictureSink {
  media::PictureSlot* slot;
  void picture(media::Picture& p) override { slot->publish(p); }
};

void decodeInto(media::PictureSlot& slot, const std::vector<std::uint8_t>& unit) {
  auto decoder = media::VideoDecoder::open({});
  ASSERT_TRUE(decoder.ok());
  SlotSink sink;
  sink.slot = &slot;
  ASSERT_TRUE((*decoder)->decode(unit, 0, 1, sink).ok());
}

bool near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 && std::abs(qBlue(a) - qBlue(b)) < 40;
}

// A view of one session filling a black window of `side` pixels, drawn in software.
struct Shown {
  Shown(int side, const char* sessionId) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    window.setColor(Qt::black);
    window.resize(side, side);
    view = new RemoteVideoView(pictures, window.contentItem());
    view->setSize(QSizeF(side, side));
    view->setSessionId(sessionId);
    window.show();
  }
  RemotePictures pictures;
  QQuickWindow window;
  RemoteVideoView* view;
};

TEST(RemoteVideoView, DrawsTheLatestPictureContainedAndCentred) {
  Shown shown(400, "s1");
  RemotePictures& pictures = shown.pictures;
  QQuickWindow& window = shown.window;
  RemoteVideoView* view = shown.view;

  auto slot = std::make_shared<media::PictureSlot>();
  pictures.setSlot("s1", slot);
  decodeInto(*slot, encodedPicture("red", "blue"));
  ASSERT_EQ(slot->published(), 1u);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        return view->framesShown() == 1;
      },
      10s, 5ms));
  EXPECT_EQ(view->videoWidth(), 320);
  EXPECT_EQ(view->videoHeight(), 180);
  EXPECT_EQ(view->videoRect(), QRectF(0, 87.5, 400, 225));
  QImage shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(100, 200), qRgb(255, 0, 0))) << std::hex << shot.pixel(100, 200);
  EXPECT_TRUE(near(shot.pixel(300, 200), qRgb(0, 0, 255))) << std::hex << shot.pixel(300, 200);
  EXPECT_TRUE(near(shot.pixel(200, 40), qRgb(0, 0, 0)));   // the bar above
  EXPECT_TRUE(near(shot.pixel(200, 360), qRgb(0, 0, 0)));  // and below

  decodeInto(*slot, encodedPicture("green", "yellow"));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        return view->framesShown() == 2;
      },
      10s, 5ms));
  shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(100, 200), qRgb(0, 128, 0))) << std::hex << shot.pixel(100, 200);
  EXPECT_TRUE(near(shot.pixel(300, 200), qRgb(255, 255, 0))) << std::hex << shot.pixel(300, 200);

  view->detach();
  QCoreApplication::processEvents();
  shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(100, 200), qRgb(0, 0, 0)));
  pictures.clear("s1");
}

// A picture bigger than its place is made at the drawn size, and made again when the place grows
// while no new picture comes: the whole picture shows each time, not a corner of it.
TEST(RemoteVideoView, APictureIsRemadeAtTheSizeItIsDrawn) {
  Shown shown(200, "s2");
  RemotePictures& pictures = shown.pictures;
  QQuickWindow& window = shown.window;
  RemoteVideoView* view = shown.view;

  auto slot = std::make_shared<media::PictureSlot>();
  pictures.setSlot("s2", slot);
  decodeInto(*slot, encodedPicture("red", "blue"));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        return view->framesShown() == 1;
      },
      10s, 5ms));
  EXPECT_EQ(view->videoWidth(), 320);  // the picture's own size, whatever size it is drawn at
  EXPECT_EQ(view->videoRect(), QRectF(0, 43.75, 200, 112.5));
  QImage shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(5, 100), qRgb(255, 0, 0))) << std::hex << shot.pixel(5, 100);
  EXPECT_TRUE(near(shot.pixel(94, 100), qRgb(255, 0, 0))) << std::hex << shot.pixel(94, 100);
  EXPECT_TRUE(near(shot.pixel(106, 100), qRgb(0, 0, 255))) << std::hex << shot.pixel(106, 100);
  EXPECT_TRUE(near(shot.pixel(195, 100), qRgb(0, 0, 255))) << std::hex << shot.pixel(195, 100);
  EXPECT_TRUE(near(shot.pixel(100, 20), qRgb(0, 0, 0)));

  window.resize(400, 400);
  view->setSize(QSizeF(400, 400));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        QImage s = window.grabWindow();
        return s.width() == 400 && near(s.pixel(380, 200), qRgb(0, 0, 255)) && near(s.pixel(20, 200), qRgb(255, 0, 0));
      },
      10s, 20ms));
  shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(190, 200), qRgb(255, 0, 0))) << std::hex << shot.pixel(190, 200);
  EXPECT_TRUE(near(shot.pixel(210, 200), qRgb(0, 0, 255))) << std::hex << shot.pixel(210, 200);
  EXPECT_TRUE(near(shot.pixel(200, 80), qRgb(0, 0, 0)));
  EXPECT_EQ(view->framesShown(), 1u);  // no new picture, only the size
  pictures.clear("s2");
}

// The session's slot changes while the converter is at work on the old one: the view takes the
// new slot's pictures, and the old slot, shared while a picture of it is made, is freed once the
// view and the converter let go of it (the GUI thread never waits for that).
TEST(RemoteVideoView, ASlotReplacedMidConversionIsFreedOnceTheConverterLetsGo) {
  Shown shown(400, "s3");
  RemotePictures& pictures = shown.pictures;
  QQuickWindow& window = shown.window;
  RemoteVideoView* view = shown.view;

  const std::vector<std::uint8_t> redBlue = encodedPicture("red", "blue");
  auto old = std::make_shared<media::PictureSlot>();
  std::weak_ptr<const media::PictureSlot> oldLeft = old;
  pictures.setSlot("s3", old);
  decodeInto(*old, redBlue);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        return view->framesShown() == 1;
      },
      10s, 5ms));
  // Pictures keep coming into the old slot while it is replaced: the converter is busy with it.
  std::thread publisher([old, &redBlue] {
    for (int i = 0; i < 20; ++i) decodeInto(*old, redBlue);
  });
  auto next = std::make_shared<media::PictureSlot>();
  pictures.setSlot("s3", next);
  old.reset();
  decodeInto(*next, encodedPicture("green", "yellow"));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        QCoreApplication::processEvents();
        QImage shot = window.grabWindow();
        return near(shot.pixel(100, 200), qRgb(0, 128, 0)) && near(shot.pixel(300, 200), qRgb(255, 255, 0));
      },
      10s, 5ms));
  publisher.join();
  EXPECT_TRUE(test_support::eventually([&] { return oldLeft.expired(); }, 10s, 5ms));
  QCoreApplication::processEvents();
  QImage shot = window.grabWindow();
  EXPECT_TRUE(near(shot.pixel(100, 200), qRgb(0, 128, 0))) << std::hex << shot.pixel(100, 200);
  pictures.clear("s3");
}

}  // namespace
}  // namespace app
