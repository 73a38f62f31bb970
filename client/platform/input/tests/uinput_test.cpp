// The uinput keyboard and pointer: without a writable /dev/uinput the open fails with the path
// and the system's reason; with one, the devices appear and their events read back as sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/input/kernel_driver.h"
#include "platform/input/pad_bus.h"
#include "platform/input/system_input.h"

namespace {

namespace pi = platform::input;

TEST(Uinput, AMissingDeviceFileIsAnErrorWithThePath) {
  auto d = pi::open_uinput_driver("/nonexistent/uinput");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "/nonexistent/uinput: No such file or directory");
  auto b = pi::connect_uinput_pad_bus("/nonexistent/uinput");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "/nonexistent/uinput: No such file or directory");
}

TEST(Uinput, ScanCodesToEvdevKeys) {
  EXPECT_EQ(pi::evdev_key_of_scan(0x1E, false), KEY_A);
  EXPECT_EQ(pi::evdev_key_of_scan(0x48, true), KEY_UP);
  EXPECT_EQ(pi::evdev_key_of_scan(0x1D, true), KEY_RIGHTCTRL);
  EXPECT_EQ(pi::evdev_key_of_scan(0xF2, false), KEY_HANGEUL);
  EXPECT_EQ(pi::evdev_key_of_scan(0x71, false), KEY_HANJA);
  EXPECT_EQ(pi::evdev_key_of_scan(0x7F, false), 0);
  EXPECT_EQ(pi::x_keycode_of_scan(0x1E, false), 38u);
}

// The event node of the input device called `name`, from /proc/bus/input/devices.
std::string event_node(const std::string& name) {
  std::ifstream in("/proc/bus/input/devices");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  auto at = text.find("N: Name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  std::smatch m;
  std::string rest = text.substr(at);
  if (!std::regex_search(rest, m, std::regex("event[0-9]+"))) return {};
  return "/dev/input/" + m.str();
}

TEST(Uinput, KeyboardEventsReadBack) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable on this machine";
  auto d = pi::open_uinput_driver();
  ASSERT_TRUE(d) << d.error();
  std::string node;
  for (int i = 0; i < 50 && node.empty(); ++i) {
    node = event_node("Velmora virtual keyboard");
    if (node.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(node.empty());
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((*d)->send_key(pi::kDriverKeyboardDevice, {0x1E, 0, 0}), 1);
  ASSERT_EQ((*d)->send_key(pi::kDriverKeyboardDevice, {0x1E, 1, 0}), 1);
  EXPECT_EQ((*d)->send_key(5, {0x1E, 0, 0}), 0);  // another device number is refused
  std::vector<std::pair<int, int>> keys;
  for (int i = 0; i < 20 && keys.size() < 2; ++i) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    input_event ev;
    while (::read(fd, &ev, sizeof ev) == sizeof ev)
      if (ev.type == EV_KEY) keys.emplace_back(ev.code, ev.value);
  }
  ::close(fd);
  EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{KEY_A, 1}, {KEY_A, 0}}));
}

}  // namespace
