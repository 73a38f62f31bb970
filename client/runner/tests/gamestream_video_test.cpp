// The GameStream video plug-in in the test process: the app's end of its channel, a private
// Xvfb with a Qt Quick window showing the GameStream surface, the CPU fallback through the real
// libvelmora_native.so, and the decoder's software backend with injected device losses.
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "event_loop.h"
#include "gamestream_video_plugin.h"
#include "gpu_video.h"
#include "logging/setup.h"
#include "media/library_log.h"
#include "clock.h"
#include "gamestream_video_adapter.h"
#include "gamestream_video_view.h"
#include "method_channel.h"
#include "texture_registrar.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "private_xvfb.h"

namespace {

using app::MethodChannel;
using app::MethodReply;
using app_testing::until;
using runner::GameStreamVideoPlugin;

std::string native_library() { return std::string(std::getenv("VELMORA_BINARY_DIR")) + "/lib/libvelmora_native.so"; }
std::string stub_library(const char* name = "libvelmora_native_stub.so") {
  return std::string(std::getenv("VELMORA_BINARY_DIR")) + "/client/runner/tests/" + name;
}

// The test program's video channel, between its plug-ins and the app's end as the runner's is.
MethodChannel& channel() {
  static MethodChannel* shared = new MethodChannel(QString::fromLatin1(app::kGameStreamVideoChannel));
  return *shared;
}

MethodReply call(const QString& method, const QVariant& argument = {}) {
  MethodReply out;
  bool got = false;
  channel().invoke(MethodChannel::End::app, method, argument, [&](const MethodReply& r) {
    out = r;
    got = true;
  });
  EXPECT_TRUE(until([&] { return got; })) << method.toStdString();
  return out;
}

// Replies collected in arrival order.
struct Replies {
  std::vector<std::pair<QString, MethodReply>> got;
  void invoke(const QString& tag, const QString& method, const QVariant& argument = {}) {
    channel().invoke(MethodChannel::End::app, method, argument,
                     [this, tag](const MethodReply& r) { got.emplace_back(tag, r); });
  }
};

// An elementary stream made by ffmpeg, cut into access units.
struct Stream {
  std::vector<std::uint8_t> bytes;
  std::vector<runner::UnitRange> units;
  std::uint32_t codec = 1;
  QByteArray unit(std::size_t i) const {
    return QByteArray(reinterpret_cast<const char*>(bytes.data() + units[i].offset),
                      static_cast<qsizetype>(units[i].length));
  }
  bool key(std::size_t i) const {
    return runner::InspectAnnexB(bytes.data() + units[i].offset, units[i].length, codec).idr;
  }
};

Stream ffmpeg_stream(const std::string& input, const std::string& codec_args, std::uint32_t codec) {
  test_support::TempDir dir("velmora-gsvideo");
  std::string out = (dir.path / (codec == 1 ? "s.h264" : "s.hevc")).string();
  std::string cmd =
      "ffmpeg -v error -y " + input + " " + codec_args + " -f " + (codec == 1 ? "h264" : "hevc") + " " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  Stream s;
  s.bytes.assign(std::istreambuf_iterator<char>(f), {});
  s.codec = codec;
  s.units = runner::SplitAccessUnits(s.bytes.data(), s.bytes.size(), codec);
  return s;
}

Stream h264_pattern(int w = 64, int h = 64, int frames = 12, const std::string& extra = "") {
  return ffmpeg_stream("-f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                           ":rate=30 -frames:v " + std::to_string(frames),
                       "-c:v libx264 -profile:v baseline -g 6 -bf 0 -pix_fmt yuv420p " + extra, 1);
}

// The test program's textures, shared by its plug-ins and views as the runner's are.
app::TextureRegistrar& textures() {
  static app::TextureRegistrar* shared = new app::TextureRegistrar;
  return *shared;
}

QVariantMap init_args(QVariant w, QVariant h, QVariant fps) { return {{"width", w}, {"height", h}, {"fps", fps}}; }

QVariantMap submit_args(const QByteArray& data, QVariant index, bool key, const QString& codec = "h264",
                        QVariant fps = 30) {
  return {{"codec", codec}, {"data", data}, {"frameIndex", index}, {"isKeyframe", key}, {"fps", fps}};
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QWindow>();
    plugin = std::make_unique<GameStreamVideoPlugin>(textures(), channel(), window.get(),
                                                     QString::fromStdString(native_library()));
  }
  void TearDown() override {
    plugin.reset();
    until([] { return app::pendingMicrotasks() == 0; });
  }
  std::unique_ptr<QWindow> window;
  std::unique_ptr<GameStreamVideoPlugin> plugin;
};

TEST_F(Plugin, InitializeChecksItsArgumentsAndState) {
  struct Case {
    const char* what;
    QVariant argument;
    QString code;
  };
  const Case cases[] = {
      {"not a map", QVariantList{}, "invalid_arguments"},
      {"width 0", init_args(0, 64, 30), "invalid_dimensions"},
      {"width 16385", init_args(16385, 64, 30), "invalid_dimensions"},
      {"fps 0", init_args(64, 64, 0), "invalid_dimensions"},
      {"fps 241", init_args(64, 64, 241), "invalid_dimensions"},
      {"64-bit width beyond 32 bits", init_args(QVariant::fromValue<qint64>(4294967296LL + 64), 64, 30),
       "invalid_dimensions"},
      {"width as a double", init_args(64.0, 64, 30), "invalid_dimensions"},
      {"fps missing", QVariantMap{{"width", 64}, {"height", 64}}, "invalid_dimensions"},
  };
  for (const auto& c : cases) {
    auto r = call("initialize", c.argument);
    EXPECT_EQ(r.code, c.code) << c.what;
  }
  EXPECT_EQ(call("initialize", QVariantList{}).message, "initialize requires a map");

  // The largest size, with 64-bit values that fit.
  auto ok = call("initialize", init_args(QVariant::fromValue<qint64>(16384), 16, 240));
  ASSERT_TRUE(ok.ok()) << ok.message.toStdString();
  QVariantMap m = ok.value.toMap();
  EXPECT_GE(m.value("textureId").toLongLong(), 0);
  EXPECT_EQ(m.value("textureId").typeId(), QMetaType::LongLong);
  EXPECT_EQ(m.value("width").toInt(), 16384);
  EXPECT_EQ(m.value("codecs").toList().first().toString(), "h264");
  auto again = call("initialize", init_args(64, 64, 30));
  EXPECT_EQ(again.code, "already_initialized");
  EXPECT_EQ(again.message, "GameStream video decoder is already initialized");

  // After the dispose is answered a new initialize starts a new worker.
  EXPECT_TRUE(call("dispose").ok());
  EXPECT_EQ(call("submit", submit_args("x", 0, true)).code, "not_initialized");
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  auto s = h264_pattern();
  auto r = call("submit", submit_args(s.unit(0), 0, true));
  EXPECT_TRUE(r.ok()) << r.message.toStdString();
  EXPECT_EQ(call("unknown").kind, MethodReply::Kind::notImplemented);
}

TEST_F(Plugin, SubmitChecksItsArguments) {
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  QByteArray unit("\x00\x00\x01\x65\x88", 5);
  struct Case {
    const char* what;
    QVariant argument;
    QString code;
  };
  QVariantMap no_key = submit_args(unit, 1, false);
  no_key.remove("isKeyframe");
  QVariantMap text_data = submit_args(unit, 1, false);
  text_data.insert("data", QString("abc"));
  const Case cases[] = {
      {"not a map", QString("x"), "invalid_arguments"},
      {"codec H264", submit_args(unit, 1, false, "H264"), "unsupported_codec"},
      {"codec hevc", submit_args(unit, 1, false, "hevc"), "unsupported_codec"},
      {"empty data", submit_args(QByteArray(), 1, false), "invalid_access_unit"},
      {"data one byte over 32 MiB", submit_args(QByteArray(33554433, '\0'), 1, false), "invalid_access_unit"},
      {"data as text", text_data, "invalid_access_unit"},
      {"frameIndex -1 as 32 bits", submit_args(unit, -1, false), "invalid_frame_index"},
      {"frameIndex 4294967296", submit_args(unit, QVariant::fromValue<qint64>(4294967296LL), false),
       "invalid_frame_index"},
      {"isKeyframe missing", no_key, "invalid_frame_index"},
      {"fps 0", submit_args(unit, 1, false, "h264", 0), "invalid_frame_index"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("submit", c.argument).code, c.code) << c.what;
  EXPECT_EQ(call("submit", submit_args(unit, 1, false, "hevc")).message, "The negotiated codec has no native decoder");

  // Accepted at the edges: the reply is the decoder's, not an argument error.
  for (auto arg : {submit_args(QByteArray(33554432, '\0'), 2, false),
                   submit_args(unit, QVariant::fromValue<qint64>(4294967295LL), false)}) {
    auto r = call("submit", arg);
    EXPECT_TRUE(r.ok() || r.code == "decode_failed") << r.code.toStdString();
  }
}

TEST_F(Plugin, NinthPendingSubmitIsRefusedAndCountedInTheNextReply) {
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  auto s = h264_pattern();
  Replies replies;
  // Nothing is answered before the loop runs again, so all nine are pending together.
  for (int i = 0; i < 9; ++i) replies.invoke(QString::number(i), "submit", submit_args(s.unit(i), i, s.key(i)));
  ASSERT_FALSE(replies.got.empty());
  EXPECT_EQ(replies.got[0].first, "8");
  EXPECT_EQ(replies.got[0].second.code, "decoder_backpressure");
  EXPECT_EQ(replies.got[0].second.message, "Native decoder or completion queue is full");
  ASSERT_TRUE(until([&] { return replies.got.size() == 9; }));
  auto first = replies.got[1].second;
  ASSERT_TRUE(first.ok()) << first.message.toStdString();
  QVariantMap stats = first.value.toMap();
  EXPECT_EQ(stats.value("backpressureRejections").toLongLong(), 1);
  EXPECT_EQ(stats.size(), 19);
  for (const char* key :
       {"frameIndex", "framePublished", "encodedBytes", "decodedBytes", "inputCopyUs", "queueUs", "decodeUs",
        "publishNotifyUs", "nativeTotalUs", "gpuSurfaceBytes", "gpuSurface", "cpuFallback", "requiresKeyframe",
        "deviceRecoveries", "completionDispatchUs", "texturePullFrameIndex", "publishToTexturePullUs",
        "texturePullCount", "backpressureRejections"})
    EXPECT_TRUE(stats.contains(key)) << key;
  // Nothing pulled the texture yet.
  EXPECT_EQ(stats.value("texturePullFrameIndex").toLongLong(), -1);
  EXPECT_EQ(stats.value("publishToTexturePullUs").toLongLong(), -1);
  EXPECT_EQ(stats.value("encodedBytes").toLongLong(), s.unit(0).size());
}

TEST_F(Plugin, DisposeAnswersQueuedSubmitsFirstAndRefusesASecondDispose) {
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  std::mutex m;
  std::condition_variable cv;
  bool release = false, taken = false;
  plugin->onUnitTaken = [&] {
    std::unique_lock lock(m);
    taken = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto s = h264_pattern();
  Replies replies;
  for (int i = 0; i < 4; ++i) replies.invoke(QString::number(i), "submit", submit_args(s.unit(i), i, s.key(i)));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return taken; });
  }
  replies.invoke("dispose", "dispose");
  replies.invoke("dispose again", "dispose");
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_EQ(replies.got[0].second.code, "dispose_in_progress");
  EXPECT_EQ(replies.got[0].second.message, "GameStream video decoder shutdown is already running");
  EXPECT_EQ(call("initialize", init_args(64, 64, 30)).message, "GameStream video decoder is still shutting down");
  // The worker is let go only once the dispose has stopped the queue.
  ASSERT_TRUE(until([&] { return call("submit", submit_args(s.unit(4), 4, false)).code == "decoder_stopping"; }));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(until([&] { return replies.got.size() == 6; }));
  // The unit being decoded is finished; the three still queued are refused; the dispose comes last.
  int refused = 0;
  for (int i = 1; i < 5; ++i)
    if (replies.got[i].second.message == "Decoder stopped before accepting the frame") ++refused;
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(replies.got[5].first, "dispose");
  EXPECT_TRUE(replies.got[5].second.ok());
  plugin->onUnitTaken = nullptr;
}

TEST(PluginBinding, LibraryAndWindowFailures) {
  {
    GameStreamVideoPlugin plugin(textures(), channel(), nullptr, QString::fromStdString(native_library()));
    auto r = call("initialize", init_args(64, 64, 30));
    EXPECT_EQ(r.code, "window_unavailable");
    EXPECT_EQ(r.message, "GameStream completion window is unavailable");
    // A dispose without a texture is answered once the GUI thread takes its completion.
    EXPECT_TRUE(call("dispose").ok());
  }
  QWindow window;
  {
    GameStreamVideoPlugin plugin(textures(), channel(), &window, "/nonexistent/libvelmora_native.so");
    auto r = call("initialize", init_args(64, 64, 30));
    EXPECT_EQ(r.code, "native_decoder_unavailable");
    EXPECT_EQ(r.message, "libvelmora_native.so could not be loaded");
  }
  {
    GameStreamVideoPlugin plugin(textures(), channel(), &window, QString::fromStdString(stub_library()));
    auto r = call("initialize", init_args(64, 64, 30));
    EXPECT_EQ(r.code, "native_decoder_unavailable");
    EXPECT_EQ(r.message, "libvelmora_native.so decoder ABI is incomplete");
  }
}

TEST(AnnexB, Inspection) {
  const std::uint8_t idr[] = {0, 0, 1, 0x65, 0x88};
  auto s = runner::InspectAnnexB(idr, sizeof idr, 1);
  EXPECT_TRUE(s.annex_b && s.idr && s.vcl);
  EXPECT_EQ(s.leading_bytes, 0u);
  EXPECT_EQ(s.nal_units, 1u);
  const std::uint8_t junk[] = {1, 2, 3};
  s = runner::InspectAnnexB(junk, sizeof junk, 1);
  EXPECT_FALSE(s.annex_b);
  EXPECT_EQ(s.nal_units, 0u);
  // H.265: VPS, SPS, PPS and an IDR_N_LP slice, each with a payload byte.
  const std::uint8_t hevc[] = {0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x28, 1};
  s = runner::InspectAnnexB(hevc, sizeof hevc, 256);
  EXPECT_TRUE(s.vps && s.sps && s.pps && s.idr && s.vcl);
  EXPECT_EQ(s.nal_units, 4u);
  // AV1 is never inspected.
  s = runner::InspectAnnexB(idr, sizeof idr, 512);
  EXPECT_FALSE(s.annex_b);
}

std::shared_ptr<std::uint8_t[]> filled(std::size_t n, std::uint8_t v) {
  std::shared_ptr<std::uint8_t[]> b(new std::uint8_t[n]);
  std::memset(b.get(), v, n);
  return b;
}

// The first unit's line says what the decoder reported: FFmpeg took the unit (0) and its last
// output call asked for more input (AVERROR(EAGAIN), -11).
TEST(Decoder, TheFirstUnitLineWritesWhatTheDecoderReported) {
  test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER", "1");
  auto s = h264_pattern();
  std::string error;
  auto p = runner::FramePresenter::Create(64, 64, error, 30);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->decoder().InitGpuDecoder(1, error)) << error;
  const QByteArray first = s.unit(0);
  auto r = p->decoder().SubmitAccessUnit(reinterpret_cast<const std::uint8_t*>(first.constData()),
                                         static_cast<std::size_t>(first.size()), true);
  ASSERT_EQ(r.status, runner::DecodeStatus::kFrame) << r.error;
  EXPECT_EQ(p->decoder().FirstUnitLine(r.status),
            "[GameStreamVideo] first_submit software status=frame low_latency=true process_input=0x0 "
            "process_output=0xFFFFFFF5 output_calls=1");
}

TEST(Presenter, CpuFramesAreTheCallersBuffers) {
  std::string error;
  EXPECT_FALSE(runner::FramePresenter::Create(0, 64, error, 60));
  EXPECT_EQ(error, "Invalid frame presenter dimensions");
  auto p = runner::FramePresenter::Create(1920, 1080, error, 0);
  ASSERT_TRUE(p);
  auto a = filled(8'294'400, 0x11), b = filled(8'294'400, 0x22);
  auto short_by_one = p->UploadBgra(a, 8'294'399, 1920, 1080);
  EXPECT_EQ(short_by_one.status, runner::DecodeStatus::kError);
  EXPECT_EQ(short_by_one.error, "Invalid CPU fallback BGRA frame");
  auto first = p->UploadBgra(a, 8'294'400, 1920, 1080);
  ASSERT_EQ(first.status, runner::DecodeStatus::kFrame);
  // The frame shows the buffer itself, and keeps it after the presenter moved on.
  EXPECT_EQ(first.frame->surface->pixels.get(), a.get());
  std::weak_ptr<std::uint8_t[]> a_alive = a;
  a.reset();
  ASSERT_EQ(p->UploadBgra(b, 8'294'400, 1920, 1080).status, runner::DecodeStatus::kFrame);
  EXPECT_FALSE(a_alive.expired());
  EXPECT_EQ(first.frame->surface->pixels[8'294'399], 0x11);
  auto smaller = p->UploadBgra(filled(64 * 64 * 4, 0x33), 64 * 64 * 4, 64, 64);
  ASSERT_EQ(smaller.status, runner::DecodeStatus::kFrame);
  EXPECT_NE(smaller.frame->shared_handle, first.frame->shared_handle);
  EXPECT_EQ(first.frame->width, 1920u);
  first = {};
  EXPECT_TRUE(a_alive.expired());
}

// A window showing the GameStream surface of the plug-in's texture.
struct Screen {
  QQuickWindow window;
  app::GameStreamVideoView* view = nullptr;
  Screen() {
    window.setColor(Qt::black);
    window.resize(320, 240);
    view = new app::GameStreamVideoView(textures(), window.contentItem());
    view->setSize(QSizeF(320, 240));
    window.show();
  }
};

class Worker : public Plugin {
 protected:
  QVariantMap stats(const MethodReply& r) {
    EXPECT_TRUE(r.ok()) << r.code.toStdString() << " " << r.message.toStdString();
    return r.value.toMap();
  }
};

TEST_F(Worker, CpuFallbackShowsFramesAndTheCodecStaysFixed) {
  test_support::ScopedEnv no_backend("VELMORA_GS_SOFTWARE_DECODER", std::nullopt);
  Screen screen;
  auto init = call("initialize", init_args(64, 64, 30));
  ASSERT_TRUE(init.ok());
  screen.view->setTextureId(init.value.toMap().value("textureId").toLongLong());
  auto s = h264_pattern();
  std::int64_t pulls = 0;
  for (std::size_t i = 0; i < s.units.size(); ++i) {
    auto st = stats(call("submit", submit_args(s.unit(i), static_cast<qint64>(i), s.key(i))));
    EXPECT_TRUE(st.value("cpuFallback").toBool()) << i;
    EXPECT_EQ(st.value("decodedBytes").toLongLong(), st.value("gpuSurface").toBool() ? 64 * 64 * 4 : 0);
    EXPECT_GE(st.value("texturePullCount").toLongLong(), pulls);
    pulls = st.value("texturePullCount").toLongLong();
    until([&] { return screen.view->framesShown() > static_cast<quint64>(i) / 2; });
  }
  EXPECT_GE(pulls, 2);
  EXPECT_GT(screen.view->framesShown(), 2u);
  EXPECT_EQ(screen.view->videoWidth(), 64);
  auto changed = call("submit", submit_args(s.unit(0), 100, true, "h265"));
  if (init.value.toMap().value("codecs").toList().contains("h265")) {
    EXPECT_EQ(changed.code, "decode_failed");
    EXPECT_EQ(changed.message, "The negotiated video codec changed during the session");
  }
}

TEST_F(Worker, SoftwareBackendRecoversFromDeviceLoss) {
  test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER", "1");
  auto s = h264_pattern(64, 64, 18);
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  // Units 0..5 are one group; 6 and 12 are key frames.
  for (int i = 0; i < 3; ++i) {
    auto st = stats(call("submit", submit_args(s.unit(i), i, s.key(i))));
    EXPECT_FALSE(st.value("cpuFallback").toBool());
    EXPECT_TRUE(st.value("gpuSurface").toBool()) << i;
  }
  runner::InjectDeviceLoss(1);
  auto lost = stats(call("submit", submit_args(s.unit(3), 3, false)));
  EXPECT_TRUE(lost.value("requiresKeyframe").toBool());
  EXPECT_EQ(lost.value("deviceRecoveries").toLongLong(), 1);
  EXPECT_FALSE(lost.value("gpuSurface").toBool());
  ASSERT_TRUE(s.key(6));
  auto key = stats(call("submit", submit_args(s.unit(6), 6, true)));
  EXPECT_TRUE(key.value("gpuSurface").toBool());
  EXPECT_FALSE(key.value("requiresKeyframe").toBool());
  EXPECT_FALSE(key.value("cpuFallback").toBool());
  // Lost on the key frame, and again on its second try.
  runner::InjectDeviceLoss(2);
  ASSERT_TRUE(s.key(12));
  auto again = call("submit", submit_args(s.unit(12), 12, true));
  EXPECT_EQ(again.code, "decode_failed");
  EXPECT_EQ(again.message, "VAAPI device was lost again during recovery");
  runner::InjectDeviceLoss(0);
  // A first unit of the rebuilt decoder must carry its parameter sets.
  auto next = call("submit", submit_args(s.unit(13), 13, true));
  EXPECT_EQ(next.message, "Initial H.26x keyframe lacks complete parameter sets and IDR");
}

// A device lost for good while no CPU decoder can be made fails the unit; the pipeline that
// failed is rebuilt before the next unit, which decodes once the device is back.
TEST_F(Worker, AFailedRecoveryIsRebuiltBeforeTheNextUnit) {
  plugin.reset();  // the channel has one handler: the fixture's goes first
  plugin = std::make_unique<GameStreamVideoPlugin>(
      textures(), channel(), window.get(), QString::fromStdString(stub_library("libvelmora_native_stub_no_cpu.so")));
  std::optional<test_support::ScopedEnv> backend;
  backend.emplace("VELMORA_GS_SOFTWARE_DECODER", "1");
  auto s = h264_pattern(64, 64, 12);
  ASSERT_TRUE(call("initialize", init_args(64, 64, 30)).ok());
  EXPECT_TRUE(stats(call("submit", submit_args(s.unit(0), 0, true))).value("gpuSurface").toBool());
  // The software backend gone stands for a device that does not come back.
  backend.emplace("VELMORA_GS_SOFTWARE_DECODER", std::nullopt);
  runner::InjectDeviceLoss(1);
  auto lost = call("submit", submit_args(s.unit(1), 1, false));
  EXPECT_EQ(lost.code, "decode_failed");
  EXPECT_EQ(lost.message, "VAAPI device recovery failed: No VAAPI render node decodes h264; CPU fallback required");
  backend.emplace("VELMORA_GS_SOFTWARE_DECODER", "1");
  ASSERT_TRUE(s.key(6));
  auto back = stats(call("submit", submit_args(s.unit(6), 6, true)));
  EXPECT_TRUE(back.value("gpuSurface").toBool());
  EXPECT_FALSE(back.value("cpuFallback").toBool());
}

// Within the negotiated size the decoder follows the stream; a picture larger than it is
// refused before anything of its size is made, dropped with a key-frame request, and ends the
// session only when key frames keep coming at that size.
TEST_F(Worker, ASizeChangeGivesANewSurfaceAndALargerPictureIsRefused) {
  test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER", "1");
  auto small = h264_pattern(64, 64, 2);
  auto wide = h264_pattern(96, 64, 2);
  auto large = h264_pattern(96, 80, 2);
  auto init = call("initialize", init_args(96, 64, 30));
  ASSERT_TRUE(init.ok());
  auto source = textures().source(init.value.toMap().value("textureId").toLongLong());
  ASSERT_TRUE(source);
  stats(call("submit", submit_args(small.unit(0), 0, true)));
  auto before = source->obtain();
  ASSERT_TRUE(before);
  std::vector<std::uint8_t> pixels(before->bgra, before->bgra + before->stride * before->height);
  stats(call("submit", submit_args(wide.unit(0), 1, true)));
  auto after = source->obtain();
  ASSERT_TRUE(after);
  EXPECT_NE(after->handle, before->handle);
  EXPECT_EQ(after->width, 96);
  EXPECT_EQ(before->width, 64);
  EXPECT_EQ(std::vector<std::uint8_t>(before->bgra, before->bgra + before->stride * before->height), pixels);
  for (std::size_t i = 0; i < 2; ++i) {
    auto refused = stats(call("submit", submit_args(large.unit(i), 2 + static_cast<qint64>(i), large.key(i))));
    EXPECT_TRUE(refused.value("requiresKeyframe").toBool()) << i;
    EXPECT_FALSE(refused.value("gpuSurface").toBool()) << i;
  }
  EXPECT_EQ(source->obtain()->handle, after->handle);
  // The stream goes on at a size the session takes.
  EXPECT_TRUE(stats(call("submit", submit_args(wide.unit(0), 4, true))).value("gpuSurface").toBool());
  // A picture between them counts the key frames afresh: the third refused in a row fails.
  for (qint64 i = 0; i < 2; ++i)
    EXPECT_TRUE(stats(call("submit", submit_args(large.unit(0), 5 + i, true))).value("requiresKeyframe").toBool()) << i;
  auto persists = call("submit", submit_args(large.unit(0), 7, true));
  EXPECT_EQ(persists.code, "decode_failed");
  EXPECT_EQ(persists.message, "FFmpeg returned invalid output dimensions");
}

// Authentic but damaged units, on both decoders: a picture decoded with errors is shown and asks
// for a key frame, a unit that does not decode is dropped and asks for one; FFmpeg's lines go
// through the log, never to stderr.
TEST_F(Worker, DamagedUnitsAskForAKeyFrameAndFfmpegKeepsOffStderr) {
  auto s = h264_pattern(160, 120, 12, "-g 30");
  ASSERT_TRUE(s.key(0));
  QByteArray damaged = s.unit(3);
  for (qsizetype i = damaged.size() / 3; i < damaged.size(); i += 3) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  for (bool software : {true, false}) {
    SCOPED_TRACE(software ? "software backend" : "CPU fallback");
    plugin.reset();
    plugin = std::make_unique<GameStreamVideoPlugin>(textures(), channel(), window.get(),
                                                     QString::fromStdString(native_library()));
    test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER",
                                    software ? std::optional<std::string>("1") : std::nullopt);
    ASSERT_TRUE(call("initialize", init_args(160, 120, 30)).ok());
    for (qint64 i = 0; i < 3; ++i)
      EXPECT_FALSE(stats(call("submit", submit_args(s.unit(i), i, s.key(i)))).value("requiresKeyframe").toBool()) << i;
    logging::ScopedCapture log("info");  // the log's lines (a few a second) stay off stderr here
    test_support::TempDir dir("velmora-stderr");
    const std::string err = (dir.path / "stderr").string();
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    const std::uint64_t before = media::decoder_errors();
    auto hurt = stats(call("submit", submit_args(damaged, 3, false)));
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_GT(media::decoder_errors(), before);
    EXPECT_TRUE(hurt.value("requiresKeyframe").toBool());
    std::ifstream f(err);
    const std::string written(std::istreambuf_iterator<char>(f), {});
    EXPECT_EQ(written.find("[h264 @"), std::string::npos) << written;

    // Garbage that is no picture at all: dropped, and the stream goes on at the next key frame.
    auto junk = stats(call("submit", submit_args(QByteArray("\x00\x00\x00\x01\x65\xff\xff\xff", 8), 4, true)));
    EXPECT_TRUE(junk.value("requiresKeyframe").toBool());
    EXPECT_FALSE(junk.value("gpuSurface").toBool());
    EXPECT_TRUE(stats(call("submit", submit_args(s.unit(0), 5, true))).value("gpuSurface").toBool());
  }
}

// Every surface held (on screen, or a texture upload still reading it): the next picture is
// dropped, none is written over, and decoding goes on once one is let go.
TEST_F(Worker, HeldSurfacesAreNeverWrittenOver) {
  test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER", "1");
  auto s = h264_pattern(64, 64, 12, "-g 30");
  auto init = call("initialize", init_args(64, 64, 30));
  ASSERT_TRUE(init.ok());
  auto source = textures().source(init.value.toMap().value("textureId").toLongLong());
  std::vector<app::TextureFrame> held;
  std::vector<std::vector<std::uint8_t>> seen;
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        stats(call("submit", submit_args(s.unit(i), static_cast<qint64>(i), s.key(i)))).value("gpuSurface").toBool());
    held.push_back(*source->obtain());
    seen.emplace_back(held.back().bgra, held.back().bgra + 64 * 64 * 4);
  }
  auto dropped = stats(call("submit", submit_args(s.unit(8), 8, false)));
  EXPECT_FALSE(dropped.value("gpuSurface").toBool());
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(std::vector<std::uint8_t>(held[i].bgra, held[i].bgra + 64 * 64 * 4), seen[i]) << i;
  held.erase(held.begin(), held.begin() + 4);
  EXPECT_TRUE(stats(call("submit", submit_args(s.unit(9), 9, false))).value("gpuSurface").toBool());
}

// BT.709 studio-range bars through the software path: full black and white on screen, and the
// picture as ffmpeg's own RGB conversion of the same stream.
TEST_F(Worker, StudioRangeBarsMatchFfmpegsConversion) {
  test_support::ScopedEnv backend("VELMORA_GS_SOFTWARE_DECODER", "1");
  test_support::TempDir dir("velmora-bars");
  std::string stream = (dir.path / "bars.h264").string(), rgb = (dir.path / "bars.bgra").string();
  std::string make =
      "ffmpeg -v error -y -f lavfi -i smptehdbars=size=320x240:rate=30 -frames:v 1 "
      "-vf scale=out_color_matrix=bt709:out_range=tv -c:v libx264 -qp 0 -pix_fmt yuv420p "
      "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv -f h264 " +
      stream;
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string ref =
      "ffmpeg -v error -y -i " + stream +
      " -vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bilinear+accurate_rnd,format=bgra -f rawvideo " +
      rgb;
  ASSERT_EQ(std::system(ref.c_str()), 0);
  std::ifstream sf(stream, std::ios::binary), rf(rgb, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(sf), {}),
      expected(std::istreambuf_iterator<char>(rf), {});
  ASSERT_EQ(expected.size(), 320u * 240 * 4);

  Screen screen;
  screen.window.resize(320, 240);
  auto init = call("initialize", init_args(320, 240, 30));
  ASSERT_TRUE(init.ok());
  std::int64_t id = init.value.toMap().value("textureId").toLongLong();
  screen.view->setTextureId(id);
  auto st = stats(
      call("submit", submit_args(QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0, true)));
  ASSERT_TRUE(st.value("gpuSurface").toBool());
  auto frame = textures().source(id)->obtain();
  ASSERT_TRUE(frame);
  int worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    worst = std::max(worst, std::abs(int(frame->bgra[i]) - int(expected[i])));
  EXPECT_LE(worst, 3);

  ASSERT_TRUE(until([&] { return screen.view->framesShown() >= 1; }));
  QImage shot = screen.window.grabWindow();
  if (const char* keep = std::getenv("VELMORA_SCREENSHOT_DIR")) shot.save(QString(keep) + "/gamestream-bars.png");
  // The darkest pixel's brightest channel and the brightest pixel's darkest one.
  int lo = 255, hi = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      QRgb p = shot.pixel(x, y);
      lo = std::min(lo, std::max({qRed(p), qGreen(p), qBlue(p)}));
      hi = std::max(hi, std::min({qRed(p), qGreen(p), qBlue(p)}));
    }
  // Studio black and white come out full range; the source's white carries Cr 127, so its red
  // channel is 253.
  EXPECT_LE(lo, 1);
  EXPECT_GE(hi, 252);
}

// The app's adapter on the real plug-in: frames of an ffmpeg stream reach the screen.
TEST_F(Worker, AdapterThroughThePluginPresentsFrames) {
  test_support::ScopedEnv no_backend("VELMORA_GS_SOFTWARE_DECODER", std::nullopt);
  auto s = h264_pattern(160, 120, 24);
  Screen screen;
  std::vector<std::int64_t> presented;
  std::vector<QString> keyRequests;
  std::vector<app::GameStreamVideoTelemetry> telemetry;
  app::GameStreamVideoCallbacks cb;
  cb.frameDecoded = [&](std::int64_t i) { presented.push_back(i); };
  cb.requestKeyFrame = [&](const QString& reason) { keyRequests.push_back(reason); };
  cb.telemetry = [&](const app::GameStreamVideoTelemetry& t) { telemetry.push_back(t); };
  app::Clock clock;
  auto adapter = app::makeGameStreamVideoAdapter(cb, textures(), channel(), clock);
  app::GameStreamVideoSink sink;
  std::vector<QString> codecs;
  auto ready = adapter->initialize(30, 120, 160, [&](app::GameStreamVideoSink k, std::vector<QString> c) {
    sink = std::move(k);
    codecs = std::move(c);
    return base::ok();
  });
  ASSERT_TRUE(until([&] { return ready.done(); }));
  ASSERT_TRUE(ready.get());
  ASSERT_TRUE(adapter->surface());
  EXPECT_EQ(codecs.front(), "H264");
  // The screen's view follows the active GameStream texture by itself.
  EXPECT_EQ(textures().activeGameStreamTexture(), adapter->surface()->textureId);
  for (std::size_t i = 0; i < s.units.size(); ++i) {
    app::GsVideoFrame f;
    f.data = std::make_shared<std::vector<std::uint8_t>>(s.bytes.begin() + s.units[i].offset,
                                                         s.bytes.begin() + s.units[i].offset + s.units[i].length);
    f.frameIndex = static_cast<std::uint32_t>(i);
    f.keyFrame = s.key(i);
    sink(f);
    // One at a time, as a paced stream would come.
    until([&] { return telemetry.size() > i || !keyRequests.empty(); });
  }
  ASSERT_TRUE(until([&] { return telemetry.size() == s.units.size(); }));
  EXPECT_TRUE(keyRequests.empty()) << keyRequests.front().toStdString();
  EXPECT_GE(presented.size(), s.units.size() - 1);
  EXPECT_TRUE(telemetry.back().cpuFallback);
  ASSERT_TRUE(until([&] { return screen.view->framesShown() >= 3; }));
  QImage shot = screen.window.grabWindow();
  if (const char* keep = std::getenv("VELMORA_SCREENSHOT_DIR")) shot.save(QString(keep) + "/gamestream-adapter.png");
  auto gone = adapter->dispose();
  ASSERT_TRUE(until([&] { return gone.done(); }));
  EXPECT_FALSE(adapter->ready());
  EXPECT_EQ(textures().activeGameStreamTexture(), -1);
}

}  // namespace

int main(int argc, char** argv) {
  auto xvfb = runner_testing::start_private_xvfb(640, 480);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
