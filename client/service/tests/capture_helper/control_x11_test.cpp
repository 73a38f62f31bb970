// The control socket's text records on a private Xvfb: the host's records for the road's text
// and a long mixed-script one, typed through XTest 20 times and read back exactly by a
// desktop-like client.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "capture_helper/control.h"
#include "input_helper/input_event_record.h"
#include "input_testing/text_reader.h"
#include "xvfb.h"

namespace capture_helper {
namespace {

namespace ls = platform::local_socket;

TEST(ControlX11, TextRecordsAreTypedExactlyEveryTime) {
  auto x = capture_testing::Xvfb::start(1280, 720);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  auto reader = input_testing::TextReader::start((*x)->display());
  ASSERT_TRUE(reader) << reader.error();
  auto input = platform::input::open_xtest((*x)->display());
  ASSERT_TRUE(input) << input.error();
  Cells cells;
  ControlEnv env{input->get(), nullptr};
  const std::string mixed = input_testing::mixed_text();
  for (int run = 0; run < 20; ++run) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ls::Connection host(fds[0], ls::Kind::seqpacket), helper(fds[1], ls::Kind::seqpacket);
    std::thread serving([&] { (void)process_input_messages(helper, cells, env, nullptr); });
    for (const std::string& text : {std::string(input_testing::kRoadText), mixed}) {
      for (const auto& r : input_helper::InputEventRecord::text(text))
        ASSERT_TRUE(host.write_all(input_helper::encode(r)));
      ASSERT_EQ(input_testing::difference((*reader)->take(text.size()), text), "")
          << "run " << run << ": " << (*reader)->keysyms();
    }
    host.close();
    serving.join();
  }
}

}  // namespace
}  // namespace capture_helper
