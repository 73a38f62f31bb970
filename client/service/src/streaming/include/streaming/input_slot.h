#pragma once
// The input-sender slot: the capture session fills it when its sender is ready and empties it
// when it stops; the input handlers read it for every event.

#include <memory>

#include "streaming/service.h"

namespace streaming {

void set_input_sender(InputSenderSlot& slot, std::shared_ptr<InputSender> sender);
void clear_input_sender(InputSenderSlot& slot);
// A copy of the installed sender, taken under the lock; the caller uses it outside the lock.
std::shared_ptr<InputSender> read_input_sender(InputSenderSlot& slot);

}  // namespace streaming
