#pragma once
// A Direct-mode input sender over the recording system input and pad bus, and what it was
// told to do read back as short words ("key 0x1E down", "button 0 up", "pad 1 connect").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gamestream_host/input_registry.h"
#include "input_sender/direct_input.h"
#include "input_sender/input_sender.h"
#include "platform/input/pad_bus.h"
#include "platform/input/recording.h"
#include "platform/input/system_input.h"
#include "virtual_gamepad/virtual_gamepad.h"

namespace gs_test {

namespace pi = platform::input;
using SharedU32 = input_sender::SharedU32;

inline SharedU32 cell(std::uint32_t v = 0) { return std::make_shared<std::atomic<std::uint32_t>>(v); }

struct RecordingSender {
  std::shared_ptr<pi::RecordingSystemInput> system = std::make_shared<pi::RecordingSystemInput>();
  std::shared_ptr<pi::PadLog> pads = std::make_shared<pi::PadLog>();
  SharedU32 bitrate = cell(20000), fps = cell(60), width = cell(), height = cell();
  gamestream_host::SharedSender sender;

  // `exact`: the capture follows exact output sizes.
  explicit RecordingSender(bool exact = true) {
    auto gamepads = std::make_shared<virtual_gamepad::Gamepads>([log = pads]() -> base::Result<std::shared_ptr<pi::PadBus>> {
      return std::shared_ptr<pi::PadBus>(std::make_shared<pi::RecordingPadBus>(log));
    });
    input_sender::DirectFacilities parts{std::make_shared<input_sender::DirectInput>(system, nullptr), gamepads};
    auto s = exact ? input_sender::InputSender::new_direct_exact(bitrate, fps, width, height, parts)
                   : input_sender::InputSender::new_direct(bitrate, fps, height, parts);
    sender = std::make_shared<input_sender::SharedInputSender>(std::move(s));
  }

  // Keys, buttons, wheels and moves injected so far, in order; pads as their ops.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& in : system->all_inputs()) {
      if (const auto* k = std::get_if<pi::KeyInput>(&in)) {
        const bool up = (k->flags & pi::kKeyUp) != 0;
        if (k->flags & pi::kKeyUnicode)
          out.push_back(fmt::format("text U+{:04X} {}", k->scan, up ? "up" : "down"));
        else
          out.push_back(fmt::format("key 0x{:02X}{} {}", k->scan, (k->flags & pi::kKeyExtended) ? " ext" : "",
                                    up ? "up" : "down"));
        continue;
      }
      const auto& m = std::get<pi::MouseInput>(in);
      if (m.flags & pi::kMouseMove) out.push_back(fmt::format("move {} {}", m.dx, m.dy));
      else if (m.flags & pi::kMouseWheel) out.push_back(fmt::format("wheel {}", static_cast<std::int32_t>(m.mouse_data)));
      else if (m.flags & pi::kMouseHWheel) out.push_back(fmt::format("hwheel {}", static_cast<std::int32_t>(m.mouse_data)));
      else if (m.flags & (pi::kMouseLeftDown | pi::kMouseRightDown | pi::kMouseMiddleDown | pi::kMouseXDown))
        out.push_back(fmt::format("button flags 0x{:X} down", m.flags));
      else
        out.push_back(fmt::format("button flags 0x{:X} up", m.flags));
    }
    return out;
  }
  std::vector<std::string> pad_ops() const {
    std::vector<std::string> out;
    for (const auto& e : pads->entries) out.push_back(fmt::format("{} {}", e.target, e.op));
    return out;
  }
  void clear() {
    system->calls.clear();
    pads->entries.clear();
  }
};

}  // namespace gs_test
