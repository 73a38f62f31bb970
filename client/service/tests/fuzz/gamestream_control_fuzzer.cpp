// Control datagrams from GameStream clients, as the host's control task takes them: matched to a
// session by its tag, checked against the replay window, then input, key-frame, quality, display
// and terminate requests carried out and answered. Each input is a few datagrams (split at
// "\n--\n"); the first byte of each says how it goes out: odd, the rest as it is (a fuzzer cannot
// forge a tag); even, the rest is a body tagged with the key of session 7 (a 1080p launch with
// quality protocol 2 and an input sender) or, with bit 1, of session 8 (protocol 1, no input
// sender); bit 2 sends it from another address. Input and display requests reach recording
// senders, a recording pointer and a recording display; answers go back to the control socket,
// which is emptied after each input. The clock is paused and moved past a terminated session's
// reaping after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "gamestream_host/control_channel.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/session_teardown.h"
#include "parts.h"
#include "platform/input/display_settings.h"
#include "platform/input/recording.h"
#include "recording_sender.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace {

using namespace gamestream_host;
namespace asio = boost::asio;
using asio::ip::udp;

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return *r;
}

std::shared_ptr<udp::socket>& control_socket() {
  static std::shared_ptr<udp::socket> s;
  return s;
}

GameStreamSession session(std::uint32_t id, std::uint8_t protocol, std::uint8_t seed) {
  GameStreamSession s;
  s.session_id = id;
  s.client_id = "client-" + std::to_string(id);
  for (std::size_t i = 0; i < s.session_key.size(); ++i) {
    s.session_key[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
    s.iv[i] = static_cast<std::uint8_t>(seed * 11 + i * 5);
  }
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.bitrate_kbps = 20000;
  s.quality_protocol = protocol;
  s.last_control_activity = base::SteadyClock::now();
  return s;
}

void drain(udp::socket& s) {
  std::uint8_t sink[2048];
  boost::system::error_code ec;
  while (s.available(ec) > 0 && !ec) {
    udp::endpoint from;
    (void)s.receive_from(asio::buffer(sink), from, 0, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Relative moves read the pointer from the process's input: a recording one, never the
  // machine's display or uinput.
  input_sender::set_backend_loader([] {
    input_sender::DirectBackends b;
    b.system = std::make_shared<platform::input::RecordingSystemInput>();
    return b;
  });
  base::Clock::pause();
  auto s = std::make_shared<udp::socket>(rt().context());
  s->open(udp::v4());
  s->bind({asio::ip::make_address("127.0.0.1"), 0});
  s->non_blocking(true);
  control_socket() = s;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gs_test::RecordingSender rec;
  auto media = std::make_shared<HostMedia>();
  const GameStreamSession sessions[] = {session(7, 2, 3), session(8, 1, 11)};
  const crypto::ControlMacKey keys[] = {control_mac_key(sessions[0]), control_mac_key(sessions[1])};
  rt().block_on([](std::shared_ptr<HostMedia> media, std::vector<GameStreamSession> add) -> runtime::Task<void> {
    auto table = co_await media->sessions->lock();
    for (auto& s : add) (*table)[s.session_id] = s;
  }(media, {sessions[0], sessions[1]}));
  if (!register_input_sender(*media->input, 7, 1, rec.sender)) std::abort();
  auto network = std::make_shared<GameStreamPortBlock>();
  network->control.socket = control_socket();
  network->peer_registry = std::make_shared<MediaPeerTable>();
  network->peer_registry->insert(7, PeerEntry{});
  network->peer_registry->insert(8, PeerEntry{});

  ControlChannelContext ctx;
  ctx.socket = control_socket();
  ctx.network = network;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.media = media;
  ctx.active_client = std::make_shared<ActiveClientSlot>();
  ctx.keyframe_request = std::make_shared<std::atomic<bool>>(false);
  ctx.display = std::make_shared<platform::input::RecordingDisplaySettings>();
  ControlTable table;

  const udp::endpoint own = control_socket()->local_endpoint();
  const udp::endpoint other(asio::ip::make_address("127.0.0.2"), own.port());
  fuzz::for_each_part(std::string_view(reinterpret_cast<const char*>(data), size), 8, [&](std::string_view part, int) {
    if (part.empty()) return;
    const auto how = static_cast<std::uint8_t>(part[0]);
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(part.data()) + 1, part.size() - 1);
    std::vector<std::uint8_t> datagram =
        (how & 1) != 0 ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : control_mac(rest, keys[(how >> 1) & 1]);
    auto handled = handle_control_packet((how & 4) != 0 ? other : own, datagram, ctx, table);
    (void)rt().block_on(std::move(handled));
  });
  // A terminate's finish and reaping run on their own; they end before the next input.
  runtime::testing::settle(rt());
  runtime::testing::advance(rt(), kReapDelay + std::chrono::seconds(1));
  drain(*control_socket());
  return 0;
}
