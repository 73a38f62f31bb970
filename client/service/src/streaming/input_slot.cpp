#include "streaming/input_slot.h"

#include "logging/log.h"

namespace streaming {

void set_input_sender(InputSenderSlot& slot, std::shared_ptr<InputSender> sender) {
  std::shared_ptr<InputSender> previous;  // released after the lock
  std::lock_guard l(slot.mu);
  previous = std::exchange(slot.sender, std::move(sender));
  VLOG_INFO(kLogTarget, "Input sender configured for streaming service");
}

void clear_input_sender(InputSenderSlot& slot) {
  std::shared_ptr<InputSender> previous;
  std::lock_guard l(slot.mu);
  previous = std::move(slot.sender);
  slot.sender.reset();
  VLOG_INFO(kLogTarget, "Input sender cleared");
}

std::shared_ptr<InputSender> read_input_sender(InputSenderSlot& slot) {
  std::lock_guard l(slot.mu);
  return slot.sender;
}

}  // namespace streaming
