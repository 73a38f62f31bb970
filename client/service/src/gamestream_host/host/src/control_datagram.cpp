#include "gamestream_host/control_datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/byte_order.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace gamestream_host {

namespace {

std::vector<std::uint8_t> header(GameStreamControlType type, std::uint32_t sequence, std::size_t payload) {
  std::vector<std::uint8_t> body(kControlHeaderBytes + payload);
  body[0] = static_cast<std::uint8_t>(type);
  base::store_le(body.data() + 1, sequence);
  return body;
}

std::uint16_t u16_or_zero(std::uint32_t v) { return v > 0xFFFF ? 0 : static_cast<std::uint16_t>(v); }

runtime::Task<base::Status> send_tagged(UdpSocket& socket, const UdpEndpoint& destination,
                                        const std::vector<std::uint8_t>& body, const crypto::ControlMacKey& key) {
  const auto datagram = control_mac(body, key);
  const auto buffer = boost::asio::buffer(datagram);
  auto [ec, n] = co_await socket.async_send_to(buffer, destination, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return base::Status(base::Err(ec.message()));
  co_return base::ok();
}

struct ModeRead {
  std::vector<DisplayMode> modes;
  std::optional<platform::input::DisplayMode> current;
};

}  // namespace

std::vector<std::uint8_t> control_mac(std::span<const std::uint8_t> body, const crypto::ControlMacKey& key) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + crypto::kControlTagBytes);
  out.assign(body.begin(), body.end());
  auto tag = crypto::control_tag(body, key);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::vector<std::uint8_t> ack_body(std::uint32_t sequence) { return header(GameStreamControlType::Ack, sequence, 0); }

std::vector<std::uint8_t> display_modes_body(std::uint32_t sequence,
                                             std::optional<platform::input::DisplayMode> current,
                                             const std::vector<DisplayMode>& modes) {
  std::vector<const DisplayMode*> kept;
  for (const auto& m : modes) {
    if (kept.size() == kMaxListedModes) break;
    if (m.width >= 1 && m.width <= 0xFFFF && m.height >= 1 && m.height <= 0xFFFF) kept.push_back(&m);
  }
  auto body = header(GameStreamControlType::DisplayModes, sequence, 5 + 6 * kept.size());
  std::uint32_t cw = 0, ch = 0;
  if (current && current->width != 0 && current->height != 0) cw = current->width, ch = current->height;
  base::store_le(body.data() + 5, u16_or_zero(cw));
  base::store_le(body.data() + 7, u16_or_zero(ch));
  body[9] = static_cast<std::uint8_t>(kept.size());
  std::uint8_t* p = body.data() + 10;
  for (const auto* m : kept) {
    base::store_le(p, static_cast<std::uint16_t>(m->width));
    base::store_le(p + 2, static_cast<std::uint16_t>(m->height));
    base::store_le(p + 4, static_cast<std::uint16_t>(std::min<std::uint32_t>(m->refresh, 0xFFFF)));
    p += 6;
  }
  return body;
}

std::vector<std::uint8_t> display_change_result_body(std::uint32_t sequence, bool applied, std::uint16_t width,
                                                     std::uint16_t height) {
  auto body = header(GameStreamControlType::DisplayChangeResult, sequence, 5);
  body[5] = applied ? 1 : 0;
  base::store_le(body.data() + 6, width);
  base::store_le(body.data() + 8, height);
  return body;
}

std::vector<std::uint8_t> quality_commit_body(std::uint32_t sequence, std::uint32_t width, std::uint32_t height) {
  auto body = header(GameStreamControlType::QualityCommit, sequence, 8);
  base::store_le(body.data() + 5, width);
  base::store_le(body.data() + 9, height);
  return body;
}

runtime::Task<base::Status> send_control_ack(UdpSocket& socket, UdpEndpoint destination,
                                             const crypto::ControlMacKey& key, std::uint32_t sequence) {
  const auto body = ack_body(sequence);
  co_return co_await send_tagged(socket, destination, body, key);
}

runtime::Task<base::Status> send_display_modes(UdpSocket& socket, UdpEndpoint destination,
                                               const crypto::ControlMacKey& key, std::uint32_t sequence,
                                               std::shared_ptr<platform::input::DisplaySettings> display) {
  ModeRead read;
  if (display) {
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    auto job = [display] { return ModeRead{list_display_modes(*display), display->current()}; };
    auto pending = runtime::spawn_blocking(std::move(job));
    read = co_await std::move(pending);
  }
  const auto body = display_modes_body(sequence, read.current, read.modes);
  co_return co_await send_tagged(socket, destination, body, key);
}

runtime::Task<base::Status> change_display_resolution(UdpSocket& socket, UdpEndpoint destination,
                                                      const crypto::ControlMacKey& key, std::uint32_t sequence,
                                                      std::uint16_t width, std::uint16_t height,
                                                      std::shared_ptr<platform::input::DisplaySettings> display) {
  bool applied = false;
  if (display) {
    auto job = [display, width, height] { return set_display_resolution(*display, width, height).ok(); };
    auto pending = runtime::spawn_blocking(std::move(job));
    applied = co_await std::move(pending);
  }
  const auto body = display_change_result_body(sequence, applied, width, height);
  auto st = co_await send_tagged(socket, destination, body, key);
  if (st) VLOG_INFO(kGameStreamLogTarget, "GameStream display resolution request: {}x{} ok={}", width, height, applied);
  co_return st;
}

runtime::Task<base::Status> send_quality_commit(UdpSocket& socket, UdpEndpoint destination,
                                                const crypto::ControlMacKey& key, std::uint32_t sequence,
                                                std::uint32_t width, std::uint32_t height) {
  const auto body = quality_commit_body(sequence, width, height);
  co_return co_await send_tagged(socket, destination, body, key);
}

}  // namespace gamestream_host
