#pragma once
// The audio facility on libpulse. The default output device is the server's default sink; its
// loopback is the sink's monitor source, always read as s16le at 48 kHz in two channels so that
// the server converts whatever the sink runs at. The default sink is followed through the
// server's change events, so asking for the default device costs no round trip.
//
// The server is the one libpulse finds by itself (PULSE_SERVER, the user's runtime folder). The
// connection is made on first use and made again after the server went away.

#include <memory>

#include "platform/audio/facility.h"

namespace platform::audio {

inline constexpr std::uint32_t kLoopbackRate = 48000;
inline constexpr std::uint16_t kLoopbackChannels = 2;

std::shared_ptr<AudioHost> pulse_host();

}  // namespace platform::audio
