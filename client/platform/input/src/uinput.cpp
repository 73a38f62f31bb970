// The kernel-level keyboard, pointer and pads on uinput.

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <thread>

#include "platform/input/kernel_driver.h"
#include "platform/input/keys.h"
#include "platform/input/pad_bus.h"

namespace platform::input {

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// One uinput device: set up on create, destroyed with the object.
class Device {
 public:
  ~Device() { close_device(); }

  static base::Result<int> open_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Err(fmt::format("{}: {}", path.string(), sys_error(errno)));
    return fd;
  }

  // `setup` enables the event types and codes; then the device is created.
  base::Status create(const std::filesystem::path& path, const char* name, std::uint16_t vendor, std::uint16_t product,
                      const std::function<bool(int)>& setup) {
    auto fd = open_file(path);
    if (!fd) return fd.err();
    fd_ = *fd;
    if (!setup(fd_)) return fail("enabling events");
    uinput_setup us{};
    us.id.bustype = BUS_USB;
    us.id.vendor = vendor;
    us.id.product = product;
    us.id.version = 0x0110;
    std::snprintf(us.name, sizeof us.name, "%s", name);
    if (ioctl(fd_, UI_DEV_SETUP, &us) < 0) return fail("UI_DEV_SETUP");
    if (ioctl(fd_, UI_DEV_CREATE) < 0) return fail("UI_DEV_CREATE");
    return base::ok();
  }

  bool emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
  }
  bool sync() { return emit(EV_SYN, SYN_REPORT, 0); }
  bool live() const { return fd_ >= 0; }

  void close_device() {
    if (fd_ < 0) return;
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  base::Status fail(const char* step) {
    int e = errno;
    close_device();
    return base::Err(fmt::format("uinput device setup failed: {}: {}", step, sys_error(e)));
  }
  int fd_ = -1;
};

bool enable_keys(int fd, std::initializer_list<int> keys) {
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return false;
  for (int k : keys)
    if (ioctl(fd, UI_SET_KEYBIT, k) < 0) return false;
  return true;
}

bool enable_abs(int fd, int code, int min, int max) {
  if (ioctl(fd, UI_SET_EVBIT, EV_ABS) < 0 || ioctl(fd, UI_SET_ABSBIT, code) < 0) return false;
  uinput_abs_setup a{};
  a.code = static_cast<std::uint16_t>(code);
  a.absinfo.minimum = min;
  a.absinfo.maximum = max;
  return ioctl(fd, UI_ABS_SETUP, &a) >= 0;
}

class UinputDriver final : public KernelDriver {
 public:
  base::Status open(const std::filesystem::path& path) {
    auto st = keyboard_.create(path, "Velmora virtual keyboard", 0x1209, 0x0001, [](int fd) {
      if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return false;
      for (int k = 1; k < 256; ++k)
        if (ioctl(fd, UI_SET_KEYBIT, k) < 0) return false;
      return true;
    });
    if (!st) return st;
    return pointer_.create(path, "Velmora virtual pointer", 0x1209, 0x0002, [](int fd) {
      return enable_keys(fd, {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) && enable_abs(fd, ABS_X, 0, kAbsoluteMax) &&
             enable_abs(fd, ABS_Y, 0, kAbsoluteMax) && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_POINTER) >= 0;
    });
  }

  int send_mouse(int device, const MouseStroke& s) override {
    if (device != kDriverMouseDevice) return 0;
    bool ok = true;
    if (s.flags & kStrokeMoveAbsolute) {
      ok = pointer_.emit(EV_ABS, ABS_X, std::clamp<std::int32_t>(s.x, 0, kAbsoluteMax)) &&
           pointer_.emit(EV_ABS, ABS_Y, std::clamp<std::int32_t>(s.y, 0, kAbsoluteMax));
    }
    struct Edge {
      std::uint16_t bit;
      int button;
      int value;
    };
    const Edge edges[] = {{kStrokeLeftDown, BTN_LEFT, 1},     {kStrokeLeftUp, BTN_LEFT, 0},
                          {kStrokeRightDown, BTN_RIGHT, 1},   {kStrokeRightUp, BTN_RIGHT, 0},
                          {kStrokeMiddleDown, BTN_MIDDLE, 1}, {kStrokeMiddleUp, BTN_MIDDLE, 0}};
    for (const auto& e : edges)
      if (ok && (s.state & e.bit)) ok = pointer_.emit(EV_KEY, static_cast<std::uint16_t>(e.button), e.value);
    return ok && pointer_.sync() ? 1 : 0;
  }

  int send_key(int device, const KeyStroke& s) override {
    if (device != kDriverKeyboardDevice) return 0;
    auto key = evdev_key_of_scan(s.code, false);
    if (key == 0) return 0;
    return keyboard_.emit(EV_KEY, key, s.state == 0 ? 1 : 0) && keyboard_.sync() ? 1 : 0;
  }

 private:
  Device keyboard_;
  Device pointer_;
};

// Report button bits to evdev codes, in the report's bit order.
struct ButtonBit {
  std::uint16_t bit;
  int code;
};
constexpr ButtonBit kPadButtons[] = {
    {0x1000, BTN_A},      {0x2000, BTN_B},      {0x4000, BTN_X},      {0x8000, BTN_Y},
    {0x0100, BTN_TL},     {0x0200, BTN_TR},     {0x0020, BTN_SELECT}, {0x0010, BTN_START},
    {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR}, {0x0400, BTN_MODE},
};

class UinputPad final : public PadTarget {
 public:
  explicit UinputPad(std::filesystem::path path) : path_(std::move(path)) {}
  base::Status plug_in() override {
    return dev_.create(path_, "Microsoft X-Box 360 pad", kPadVendor, kPadProduct, [](int fd) {
      if (!enable_keys(fd, {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR,
                            BTN_MODE}))
        return false;
      for (int a : {ABS_X, ABS_Y, ABS_RX, ABS_RY})
        if (!enable_abs(fd, a, -32768, 32767)) return false;
      return enable_abs(fd, ABS_Z, 0, 255) && enable_abs(fd, ABS_RZ, 0, 255) && enable_abs(fd, ABS_HAT0X, -1, 1) &&
             enable_abs(fd, ABS_HAT0Y, -1, 1);
    });
  }
  base::Status wait_ready() override {
    // The device node appears through udev shortly after creation; readers open it by name.
    if (!dev_.live()) return base::Err("pad is not plugged in");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return base::ok();
  }
  base::Status submit(const PadReport& r) override {
    if (!dev_.live()) return base::Err("pad is not plugged in");
    bool ok = true;
    for (const auto& b : kPadButtons)
      ok = ok && dev_.emit(EV_KEY, static_cast<std::uint16_t>(b.code), (r.buttons & b.bit) ? 1 : 0);
    auto hat = [&](std::uint16_t neg, std::uint16_t pos) {
      return ((r.buttons & pos) ? 1 : 0) - ((r.buttons & neg) ? 1 : 0);
    };
    ok = ok && dev_.emit(EV_ABS, ABS_HAT0X, hat(0x0004, 0x0008)) && dev_.emit(EV_ABS, ABS_HAT0Y, hat(0x0001, 0x0002)) &&
         dev_.emit(EV_ABS, ABS_X, r.left_x) && dev_.emit(EV_ABS, ABS_Y, r.left_y) &&
         dev_.emit(EV_ABS, ABS_RX, r.right_x) && dev_.emit(EV_ABS, ABS_RY, r.right_y) &&
         dev_.emit(EV_ABS, ABS_Z, r.left_trigger) && dev_.emit(EV_ABS, ABS_RZ, r.right_trigger) && dev_.sync();
    if (!ok) return base::Err(fmt::format("pad report write failed: {}", sys_error(errno)));
    return base::ok();
  }
  base::Status unplug() override {
    if (!dev_.live()) return base::Err("pad is not plugged in");
    dev_.close_device();
    return base::ok();
  }

 private:
  std::filesystem::path path_;
  Device dev_;
};

class UinputPadBus final : public PadBus {
 public:
  explicit UinputPadBus(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<PadTarget>> create_x360() override {
    return std::unique_ptr<PadTarget>(std::make_unique<UinputPad>(path_));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

base::Result<std::unique_ptr<KernelDriver>> open_uinput_driver(const std::filesystem::path& path) {
  auto d = std::make_unique<UinputDriver>();
  auto st = d->open(path);
  if (!st) return st.err();
  return std::unique_ptr<KernelDriver>(std::move(d));
}

base::Result<std::shared_ptr<PadBus>> connect_uinput_pad_bus(const std::filesystem::path& path) {
  auto fd = Device::open_file(path);
  if (!fd) return fd.err();
  ::close(*fd);
  return std::shared_ptr<PadBus>(std::make_shared<UinputPadBus>(path));
}

}  // namespace platform::input
