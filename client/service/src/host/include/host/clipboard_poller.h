#pragma once
// Carries changes of the host clipboard to the viewers: one task per run of the WebRTC host.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/task.h"
#include "clipboard_channel/clipboard.h"

namespace host {

inline constexpr auto kClipboardPollInterval = std::chrono::milliseconds(400);

// The poller's passes: 1 once it holds the starting sequence number, then one more at the end of
// each pass (after its send). Tests wait on it instead of on the clock.
using PollPasses = std::shared_ptr<std::atomic<std::uint64_t>>;

// Every 400 ms while a viewer or a clipboard companion is registered: when the clipboard's
// sequence number moved, reads it and sends a content that is not the last one synced. Ends at
// the first look after `running` went false.
runtime::Task<void> run_clipboard_poller(std::shared_ptr<std::atomic<bool>> running,
                                         clipboard_channel::ClipboardRegistries registries,
                                         PollPasses passes = nullptr);

}  // namespace host
