#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace velmora_native::capture {

inline constexpr const char* kNotInitialized = "Capture not initialized";

// Starts a capture of the session's screen and swaps it into the slot; the error's display text
// on failure, the slot unchanged.
base::Status start();
// The newest screen image (stride x height BGRA), nullopt when nothing changed since the last.
base::Result<std::optional<std::vector<std::uint8_t>>> get_frame();
void stop();

// Display services: keep-awake, compositor queries and the frame forcer.
void keep_display_active(bool active);
bool compositor_running();
void flush_display();
void refresh_cursor();
int start_frame_forcing();
void stop_frame_forcing();
bool frame_forcing_active();
void force_frame_update();

}  // namespace velmora_native::capture
