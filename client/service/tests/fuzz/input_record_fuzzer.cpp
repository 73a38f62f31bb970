// Any byte stream on the input helper's socket, cut into reads of any size, is assembled into
// records and dispatched to recording backends without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "input_helper/input_helper.h"
#include "platform/input/kernel_driver.h"
#include "platform/input/pad_bus.h"
#include "platform/input/recording.h"
#include "platform/input/system_input.h"

namespace pi = platform::input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read sizes and whether the uinput driver is there.
  const std::size_t step = 1 + data[0] % 23;
  const bool with_driver = (data[0] & 0x80) != 0;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  std::unique_ptr<pi::KernelDriver> driver;
  if (with_driver) driver = std::make_unique<pi::RecordingKernelDriver>();
  input_helper::Injector injector(
      []() -> base::Result<std::unique_ptr<pi::SystemInput>> {
        return std::unique_ptr<pi::SystemInput>(std::make_unique<pi::RecordingSystemInput>());
      },
      std::move(driver));
  injector.set_current_desktop(injector.sync_input_desktop());
  input_helper::Gamepads pads(std::make_shared<pi::RecordingPadBus>(std::make_shared<pi::PadLog>()));
  input_helper::Dispatcher dispatcher(injector, pads);
  input_helper::RecordAssembler assembler;

  std::vector<input_helper::InputEventRecord> records;
  std::size_t whole = 0;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    records.clear();
    assembler.feed(stream.subspan(at, std::min(step, stream.size() - at)), records);
    if (assembler.pending() >= input_helper::kInputRecordSize) std::abort();
    for (const auto& r : records) {
      if (r.magic != input_helper::kInputMagic) std::abort();
      dispatcher.handle(r);
      ++whole;
    }
  }
  if (dispatcher.total() != whole || dispatcher.failed() > whole) std::abort();
  // A record decodes from exactly 16 bytes and survives its encoding.
  if (stream.size() >= input_helper::kInputRecordSize) {
    auto r = input_helper::decode(stream.first(input_helper::kInputRecordSize));
    if (!r) std::abort();
    auto back = input_helper::decode(input_helper::encode(*r));
    if (!back || back->magic != r->magic || back->event_type != r->event_type || back->param1 != r->param1 ||
        back->param2 != r->param2)
      std::abort();
  }
  return 0;
}
