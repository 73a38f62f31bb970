// One GameStream session on a host of its own, for a receiving probe in another process
// (tests/e2e/gamestream_session_probe.py): the host is published with the session's record and
// output, the media supervisor runs, and the session's media starts an in-process capture of
// $DISPLAY at exactly the session's size, with the shared audio of the default sink's monitor.
//
//   velmora_gamestream_session_driver <client ip> <host ip> <width> <height> <fps> <multi 0|1> <keys hex>
//       [<twin client ip>]
//
// The output's peer cells name the client's ports 47998 and 48000; keys hex is the video key,
// the audio key and the IV (96 hex digits). A twin (other keys, the same size) is launched at
// the same moment, so both media tasks start together. Prints "ready" once the supervisor runs.
// Then, on standard input: "second <client ip>" launches one more session of half the size,
// answered "ok"; "stop" (or the input's end) terminates every session, and "done <result>"
// follows when their media tasks have ended.

#include <iostream>
#include <string>

#include "base/hex.h"
#include "gamestream_host/media_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace {

using namespace gamestream_host;
using boost::asio::ip::make_address;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::cerr << "usage: velmora_gamestream_session_driver CLIENT HOST WIDTH HEIGHT FPS MULTI KEYS [TWIN]\n";
    return 2;
  }
  (void)logging::install(*logging::Filter::parse("info"), {logging::stderr_sink()});
  auto keys = base::hex_decode(argv[7]);
  if (!keys || keys->size() != 48) {
    std::cerr << "bad keys\n";
    return 2;
  }
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  const auto client = make_address(argv[1]);
  const auto host_ip = make_address(argv[2]);

  auto host = std::make_shared<GameStreamHost>();
  host->running->store(true);
  host->media = std::make_shared<HostMedia>();
  publish_gamestream_host(host);

  auto bind = [&](std::uint16_t port) {
    return std::make_shared<stream_output::UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(host_ip, port));
  };
  // The host's shared media sockets, one port block up from the client's.
  auto video_socket = bind(47998 + 1000);
  auto audio_socket = bind(48000 + 1000);

  auto add_session = [&](std::uint32_t id, boost::asio::ip::address client, std::uint32_t width, std::uint32_t height,
                         std::uint8_t key_salt) -> bool {
    GameStreamSession s;
    s.session_id = id;
    s.client_id = "probe" + std::to_string(id);
    s.width = width;
    s.height = height;
    s.fps = static_cast<std::uint32_t>(std::stoul(argv[5]));
    s.bitrate_kbps = 4000;
    s.codec = gpu_pipeline::VideoCodec::H264;
    s.fec_enabled = true;
    s.fec_multi_block = std::string(argv[6]) == "1";
    s.fec_parity_percent = 20;
    s.client_address = boost::asio::ip::udp::endpoint(client, 0);
    s.last_control_activity = base::SteadyClock::now();
    std::copy_n(keys->begin(), 16, s.session_key.begin());
    std::copy_n(keys->begin() + 16, 16, s.audio_key.begin());
    std::copy_n(keys->begin() + 32, 16, s.iv.begin());
    s.session_key[0] ^= key_salt;
    s.audio_key[0] ^= key_salt;

    auto out = std::make_shared<SessionOutputs>();
    out->session_id = s.session_id;
    stream_output::GameStreamOutputConfig c;
    c.client_endpoint = stream_output::SocketAddress(client, 0);
    c.video_key = stream_output::SecretBytes(s.session_key);
    c.audio_key = stream_output::SecretBytes(s.audio_key);
    c.iv = stream_output::SecretBytes(s.iv);
    c.fec_enabled = s.fec_enabled;
    c.multi_block_fec = s.fec_multi_block;
    c.fec_parity_percent = s.fec_parity_percent;
    auto video_peer = std::make_shared<PeerCell>();
    video_peer->set({client, stream_output::kClientVideoPort});
    auto audio_peer = std::make_shared<PeerCell>();
    audio_peer->set({client, stream_output::kClientAudioPort});
    for (auto* half : {&out->video, &out->audio}) {
      auto g = *half->try_lock();
      stream_output::log_fec_active(g->output, c);
      if (auto st = stream_output::split_output(g->output, video_socket, audio_socket, video_peer, audio_peer); !st) {
        std::cerr << st.error() << "\n";
        return false;
      }
    }
    // The output first: the supervisor may start the media task as soon as the record is in.
    rt.block_on([](std::shared_ptr<HostMedia> media, GameStreamSession s,
                   std::shared_ptr<SessionOutputs> out) -> runtime::Task<void> {
      {
        auto outputs = co_await media->outputs->lock();
        outputs->emplace(s.session_id, std::move(out));
      }
      auto sessions = co_await media->sessions->lock();
      sessions->emplace(s.session_id, std::move(s));
    }(host->media, s, out));
    return true;
  };
  const auto width = static_cast<std::uint32_t>(std::stoul(argv[3]));
  const auto height = static_cast<std::uint32_t>(std::stoul(argv[4]));
  if (!add_session(1, client, width, height, 0)) return 1;
  if (argc == 9 && !add_session(2, make_address(argv[8]), width, height, 0x3C)) return 1;

  MediaContext ctx;
  ctx.running = host->running;
  ctx.media = host->media;
  // The session ends by its terminate, not by the 15 s expiry: the client's heartbeats.
  auto heartbeat = rt.spawn([](SharedSessionTable sessions) -> runtime::Task<void> {
    for (;;) {
      co_await runtime::sleep(std::chrono::seconds(1));
      auto table = co_await sessions->lock();
      for (auto& [id, s] : *table) s.last_control_activity = base::SteadyClock::now();
    }
  }(host->media->sessions));
  auto supervisor = rt.spawn(spawn_media_task(ctx));
  std::cout << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line) && line.rfind("second ", 0) == 0) {
    const bool added = add_session(3, make_address(line.substr(7)), width / 2, height / 2, 0x5A);
    std::cout << (added ? "ok" : "err") << std::endl;
  }
  heartbeat.abort();
  rt.block_on([](SharedSessionTable sessions) -> runtime::Task<void> {
    auto table = co_await sessions->lock();
    for (auto& [id, s] : *table) s.state = SessionState::Terminated;
  }(host->media->sessions));
  // The media task ends at its next tick and then runs its teardown, which closes the output.
  const bool ended = rt.block_on([](std::shared_ptr<OutputsTable> outputs) -> runtime::Task<bool> {
    for (int i = 0; i < 500; ++i) {
      {
        auto table = co_await outputs->lock();
        if (table->empty()) co_return true;
      }
      co_await runtime::sleep(std::chrono::milliseconds(20));
    }
    co_return false;
  }(host->media->outputs));
  host->running->store(false);
  (void)rt.block_on(supervisor.join());
  publish_gamestream_host(nullptr);
  std::cout << "done " << (ended ? "ok" : "media still running") << std::endl;
  return 0;
}
