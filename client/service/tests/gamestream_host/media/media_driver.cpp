// Drives one GameStream session output for a receiving probe in another process: commands on
// standard input, one answer line each ("ok" or "err " and the error text).
//
//   output <client ip> <host ip> <video port> <audio port> <fec> <multi> <percent> <routable> <keys hex>
//       a fresh output toward the client, on private sockets bound at the host's ports; keys hex
//       is the video key, the audio key and the IV (96 hex digits)
//   video <index> <key 0|1> <capture us> <file>     sends the file's bytes as one frame
//   audio <capture us> <file>                        sends the file's bytes as one Opus packet
//   audio-repeat <count> <capture us> <file>         the same packet <count> times
//   sequence                                         answers "ok <next audio sequence>"

#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "gamestream_host/media_datagrams.h"
#include "gamestream_host/video_packetizer.h"
#include "logging/setup.h"
#include "runtime/runtime.h"

namespace {

using namespace stream_output;
using boost::asio::ip::make_address;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string answer(const base::Status& s) { return s ? "ok" : "err " + s.error(); }

}  // namespace

int main() {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  GameStreamOutput out;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply;
    if (cmd == "output") {
      std::string client, host, keys;
      unsigned vport = 0, aport = 0, fec = 0, multi = 0, percent = 0, routable = 0;
      in >> client >> host >> vport >> aport >> fec >> multi >> percent >> routable >> keys;
      auto bytes = base::hex_decode(keys);
      if (!bytes || bytes->size() != 48) {
        std::cout << "err bad keys" << std::endl;
        continue;
      }
      GameStreamOutputConfig c;
      c.client_endpoint = SocketAddress(make_address(client), 40000);
      std::copy_n(bytes->begin(), 16, c.video_key.bytes.begin());
      std::copy_n(bytes->begin() + 16, 16, c.audio_key.bytes.begin());
      std::copy_n(bytes->begin() + 32, 16, c.iv.bytes.begin());
      c.fec_enabled = fec;
      c.multi_block_fec = multi;
      c.fec_parity_percent = static_cast<std::uint8_t>(percent);
      c.client_publicly_routable = routable;
      out = GameStreamOutput{};
      log_fec_active(out, c);
      auto bind = [&](unsigned port) {
        auto s = std::make_shared<UdpSocket>(
            rt.context(), boost::asio::ip::udp::endpoint(make_address(host), static_cast<std::uint16_t>(port)));
        int big = 32 << 20;
        ::setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        return s;
      };
      reply = answer(attach_private(out, bind(vport), bind(aport)));
    } else if (cmd == "video") {
      std::uint64_t index = 0, capture = 0;
      int key = 0;
      std::string path;
      in >> index >> key >> capture >> path;
      auto payload = read_file(path);
      reply = answer(rt.block_on(send_video_frame(out, VideoFrameIn{payload, capture, index, key != 0})));
    } else if (cmd == "audio" || cmd == "audio-repeat") {
      std::uint64_t count = 1, capture = 0;
      std::string path;
      if (cmd == "audio-repeat") in >> count;
      in >> capture >> path;
      auto packet = read_file(path);
      reply = rt.block_on([&]() -> runtime::Task<std::string> {
        for (std::uint64_t i = 0; i < count; ++i) {
          auto s = co_await send_audio_packet(out, packet, capture);
          if (!s) co_return answer(s);
        }
        co_return "ok";
      }());
    } else if (cmd == "sequence") {
      reply = "ok " + std::to_string(out.audio_sequence);
    } else {
      reply = "err unknown command";
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
