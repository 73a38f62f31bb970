// The clipboard exchange over the X11 CLIPBOARD of a private Xvfb, with xclip as the other
// program on the viewer's desktop and the host played on the input channel.
#include <gtest/gtest.h>

#include <fstream>

#include "app_test_support.h"
#include "file_fakes.h"
#include "messages/json.h"
#include "platform/clipboard/x11_clipboard.h"
#include "clipboard_sync.h"
#include "clock.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace app {
namespace {

using testing::HostChannel;
using testing::pump;

class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(320, 240);
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb = std::move(*x);
    auto c = platform::clipboard::X11Clipboard::open(xvfb->display());
    ASSERT_TRUE(c.ok()) << c.error();
    ClipboardSync::Ports ports;
    ports.transport = [this] { return std::static_pointer_cast<SessionDataChannel>(ch); };
    ports.enabled = [] { return true; };
    ports.disposed = [] { return false; };
    sync =
        std::make_shared<ClipboardSync>(clock, ports, std::shared_ptr<platform::clipboard::Clipboard>(std::move(*c)));
  }
  void TearDown() override {
    sync.reset();
    xclip.reset();
  }
  void copyOnViewer(const std::string& data, const std::string& type = "") {
    auto file = dir.path / ("in" + std::to_string(++files));
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::vector<std::string> argv{"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard",
                                  "-quiet",         "-i",       file.string()};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    test_support::ChildOptions opts;
    opts.pipe_stdin = false;
    opts.pipe_stdout = false;
    opts.quiet_stdout = true;
    xclip = std::make_unique<test_support::ChildProcess>(argv, opts);
  }
  std::string pasteOnViewer(const std::string& type = "") {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    return capture_testing::run(xvfb->display(), argv).out;
  }
  void poll() {
    auto f = sync->poll();
    ASSERT_TRUE(pump([&] { return f.done(); }));
  }
  void incoming(const QString& frame) {
    const QByteArray utf8 = frame.toUtf8();
    sync->enqueueIncoming(
        *messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    auto f = sync->applied();
    ASSERT_TRUE(pump([&] { return f.done(); }));
  }

  std::unique_ptr<capture_testing::Xvfb> xvfb;
  std::shared_ptr<HostChannel> ch = std::make_shared<HostChannel>("input-reliable");
  Clock clock;
  std::shared_ptr<ClipboardSync> sync;
  std::unique_ptr<test_support::ChildProcess> xclip;
  test_support::TempDir dir;
  int files = 0;
};

TEST_F(ClipboardX11, TextBothWaysWithoutEcho) {
  copyOnViewer("copied on the viewer \xC3\xA9");
  // xclip takes the selection a moment after it starts.
  ASSERT_TRUE(pump([&] {
    poll();
    return !ch->texts.empty();
  }));
  EXPECT_EQ(ch->texts[0].value("text").toString(), QString::fromUtf8("copied on the viewer \xC3\xA9"));
  poll();
  EXPECT_EQ(ch->texts.size(), 1u);

  incoming(buildClipboardTextMessage("from the host"));
  EXPECT_EQ(pasteOnViewer(), "from the host");
  poll();
  poll();
  EXPECT_EQ(ch->texts.size(), 1u) << "the host's own text went back";
}

TEST_F(ClipboardX11, ChunkedImagesBothWays) {
  ClipboardBytes png(150000);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto frames = buildClipboardImageChunkMessages(png);
  for (const QString& f : frames.value()) incoming(f);
  std::string pasted = pasteOnViewer("image/png");
  EXPECT_EQ(ClipboardBytes(pasted.begin(), pasted.end()), png);
  poll();
  EXPECT_TRUE(ch->texts.empty()) << "the host's image went back";

  std::string local(100000, '\0');
  for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<char>(i * 13 + 1);
  copyOnViewer(local, "image/png");
  ASSERT_TRUE(pump([&] {
    poll();
    return ch->texts.size() >= 3;
  }));
  EXPECT_EQ(ch->texts.size(), 3u);
  EXPECT_EQ(ch->texts[0].value("format").toString(), "image_chunk");
  EXPECT_EQ(ch->texts[0].value("total_bytes").toInteger(), 100000);
}

}  // namespace
}  // namespace app
