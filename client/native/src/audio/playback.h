#pragma once
#include <cstdint>

#include "platform/audio/facility.h"

namespace velmora_native::audio {

// GameStream Opus playback on the default output device; results as the exports give them.
std::int32_t initialize();
std::int32_t submit(const std::uint8_t* packet, std::int32_t len);
void destroy();
std::uint64_t dropped_packets();
// True from a destroy until its reaper has joined the playback thread (the stream is closed):
// initialize refuses meanwhile.
bool stopping();

// The facility the playback opens; the pulse host unless a test put another in place.
void set_audio_host_for_test(std::shared_ptr<platform::audio::AudioHost> host);

}  // namespace velmora_native::audio
