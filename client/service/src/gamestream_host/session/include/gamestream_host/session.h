#pragma once
// One launched GameStream session, the value of the host's session table (keyed by its id). The
// launch fills it; the media path, the control channel and the quality steps read and rewrite
// the stream settings and the state.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "runtime/async_mutex.h"
#include "video_codec/video_codec.h"

namespace gamestream_host {

using SessionKey = std::array<std::uint8_t, 16>;

// The values are the ones launch writes: 3 active, 5 terminated.
enum class SessionState : std::uint8_t { Active = 3, Terminated = 5 };

struct GameStreamSession {
  GameStreamSession() = default;
  GameStreamSession(const GameStreamSession&) = default;
  GameStreamSession(GameStreamSession&&) = default;
  GameStreamSession& operator=(const GameStreamSession&) = default;
  GameStreamSession& operator=(GameStreamSession&&) = default;
  ~GameStreamSession();  // wipes the keys and the IV

  std::uint32_t session_id = 0;  // never 0 in the table; equal to its key
  std::string client_id;         // the validated uniqueid
  std::string label;             // "Client-" and the first at most 8 characters of the client id
  SessionState state = SessionState::Active;
  base::SteadyClock::time_point created_at{};
  // Renewed by every accepted fresh control datagram but a terminate; the launch time at first.
  base::SteadyClock::time_point last_control_activity{};
  // The HTTPS connection's peer (0.0.0.0:0 for a relayed launch).
  boost::asio::ip::udp::endpoint client_address;

  SessionKey session_key{};  // the video key, also the control MAC key's input
  SessionKey audio_key{};
  SessionKey iv{};

  // Stream settings: launched values, then the shared quality whenever it changes.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint16_t packet_size = 1200;
  // Three stream parameters the launch writes as fixed values (2, 2 and 0) that nothing here reads.
  std::uint8_t launch_u8_first = 0;
  std::uint8_t launch_u8_second = 0;
  std::uint16_t launch_u16 = 0;
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;
  std::uint8_t quality_protocol = 1;  // 1, or 2 for quality v2

  // Forward error correction as the client asked for it.
  bool fec_enabled = false;
  bool fec_multi_block = false;
  std::uint8_t fec_parity_percent = 20;

  bool active() const { return state == SessionState::Active; }
};

// A session's id with copies of its key and IV, as a datagram's authentication takes them out
// of the table; the copies are wiped when it goes.
struct SessionKeyCopy {
  std::uint32_t session_id = 0;
  SessionKey session_key{};
  SessionKey iv{};
  SessionKeyCopy() = default;
  explicit SessionKeyCopy(const GameStreamSession& s)
      : session_id(s.session_id), session_key(s.session_key), iv(s.iv) {}
  SessionKeyCopy(const SessionKeyCopy&) = default;
  SessionKeyCopy& operator=(const SessionKeyCopy&) = default;
  ~SessionKeyCopy();
};

// The session table, under the asynchronous lock its users await.
using SessionMap = std::unordered_map<std::uint32_t, GameStreamSession>;
using SessionTable = runtime::AsyncMutex<SessionMap>;
using SharedSessionTable = std::shared_ptr<SessionTable>;

}  // namespace gamestream_host
