// The CLIPBOARD selection of a private Xvfb, against xclip as the other program.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "xvfb.h"
#include "platform/clipboard/x11_clipboard.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace platform::clipboard {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(320, 240);
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb = std::move(*x);
    auto c = X11Clipboard::open(xvfb->display());
    ASSERT_TRUE(c.ok()) << c.error();
    clip = std::move(*c);
  }

  std::string xclip_out(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = capture_testing::run(xvfb->display(), argv);
    EXPECT_EQ(r.exit_code, 0);
    return r.out;
  }

  // xclip takes the selection with the file's bytes and serves them until stopped.
  std::unique_ptr<test_support::ChildProcess> xclip_in(const std::string& data, const std::string& type = "") {
    auto file = dir.path / ("in" + std::to_string(++files));
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    std::vector<std::string> argv{"/usr/bin/xclip", "-display", xvfb->display(), "-selection", "clipboard",
                                  "-quiet",         "-i",       file.string()};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    test_support::ChildOptions opts;
    opts.pipe_stdin = false;
    opts.pipe_stdout = false;
    opts.quiet_stdout = true;
    return std::make_unique<test_support::ChildProcess>(argv, opts);
  }

  static std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }

  std::unique_ptr<capture_testing::Xvfb> xvfb;
  std::unique_ptr<X11Clipboard> clip;
  test_support::TempDir dir;
  int files = 0;
};

TEST_F(X11ClipboardTest, TextAndImagePutByTheHostAreReadByXclip) {
  ASSERT_TRUE(clip->write_text("h\xC3\xA9llo \"world\"\n"));
  EXPECT_EQ(xclip_out(), "h\xC3\xA9llo \"world\"\n");
  const auto targets = xclip_out({"-t", "TARGETS"});
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("image/png"), std::string::npos) << "a text offers no image";

  const std::string png = random_bytes(3000);
  ASSERT_TRUE(clip->write_png(Bytes(png.begin(), png.end())));
  EXPECT_EQ(xclip_out({"-t", "image/png"}), png);
  // The host reads its own selection back through the server like any owner's.
  EXPECT_EQ(clip->read_png(), Bytes(png.begin(), png.end()));
  EXPECT_EQ(clip->read_text(), std::nullopt) << "an image offers no text";
}

TEST_F(X11ClipboardTest, ChangesByAnotherProgramRaiseTheSequenceAndAreRead) {
  const auto before = clip->sequence_number();
  auto text = xclip_in("from xclip");
  ASSERT_TRUE(eventually([&] { return clip->sequence_number() != before; }, 5s));
  ASSERT_TRUE(eventually([&] { return clip->read_text() == std::optional<std::string>("from xclip"); }, 5s));
  EXPECT_EQ(clip->read_png(), std::nullopt);

  const auto after_text = clip->sequence_number();
  auto image = xclip_in("PNGDATA", "image/png");
  ASSERT_TRUE(eventually([&] { return clip->sequence_number() != after_text; }, 5s));
  ASSERT_TRUE(eventually([&] { return clip->read_png() == Bytes{'P', 'N', 'G', 'D', 'A', 'T', 'A'}; }, 5s));
  EXPECT_EQ(clip->read_text(), std::nullopt);

  // The host taking the selection back is a change as well, and xclip lets go.
  const auto mine = clip->sequence_number();
  ASSERT_TRUE(clip->write_text("host"));
  EXPECT_TRUE(eventually([&] { return clip->sequence_number() != mine; }, 5s));
  EXPECT_EQ(clip->read_text(), std::optional<std::string>("host"));
}

TEST_F(X11ClipboardTest, FiveMegabyteImageCrossesBothWaysByIncr) {
  const std::string big = random_bytes(5u << 20);
  ASSERT_TRUE(clip->write_png(Bytes(big.begin(), big.end())));
  const auto out = xclip_out({"-t", "image/png"});
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);
  auto back = clip->read_png();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), big.size());
  EXPECT_TRUE(*back == Bytes(big.begin(), big.end()));

  const std::string other = random_bytes((5u << 20) + 17).substr(3);
  const auto seq = clip->sequence_number();
  auto owner = xclip_in(other, "image/png");
  ASSERT_TRUE(eventually([&] { return clip->sequence_number() != seq; }, 5s));
  std::optional<Bytes> read;
  ASSERT_TRUE(eventually(
      [&] {
        read = clip->read_png();
        return read && read->size() == other.size();
      },
      10s, 50ms));
  EXPECT_TRUE(*read == Bytes(other.begin(), other.end()));
}

TEST_F(X11ClipboardTest, NoOwnerReadsNothingAndAGoneServerFailsSoftly) {
  EXPECT_EQ(clip->read_text(), std::nullopt);
  EXPECT_EQ(clip->read_png(), std::nullopt);
  EXPECT_EQ(clip->screen_size(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
  xvfb->stop();
  EXPECT_FALSE(clip->write_text("x"));
  EXPECT_EQ(clip->read_text(), std::nullopt);
  EXPECT_EQ(clip->screen_size(), std::nullopt);
}

}  // namespace
}  // namespace platform::clipboard
