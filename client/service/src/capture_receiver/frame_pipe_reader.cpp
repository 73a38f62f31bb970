// The frame reader: one thread per run that turns the helper's frame records into items.

#include <fmt/format.h>

#include <array>
#include <exception>

#include "capture_helper/frame_record.h"
#include "capture_receiver/capture_receiver.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace capture_receiver {

namespace ls = platform::local_socket;

using capture_helper::FrameHeader;

base::Status read_frame_records(ls::Connection& conn, FrameSender& tx, const RunState& run) {
  std::uint64_t count = 0;
  const ls::Wait wait{run.cancel.get()};
  while (run.running->load()) {
    std::array<std::uint8_t, capture_helper::kFrameHeaderSize> raw{};
    std::size_t got = 0;
    auto st = conn.read_exact(raw, wait, &got);
    if (!st) {
      // Cancelled: the run is stopping, which ends the session without an error.
      if (st.kind() == base::ErrorKind::cancelled) break;
      if (got == 0) return base::Err("Failed to read header");
      return base::Err(fmt::format("Incomplete header: {} bytes", got));
    }
    const FrameHeader h = capture_helper::decode_frame_header(raw);
    if (h.magic != capture_helper::kFrameMagic) return base::Err(fmt::format("Invalid magic: 0x{:X}", h.magic));
    if (h.payload_len == 0 || h.payload_len > capture_helper::kMaxPayloadLen)
      return base::Err(fmt::format("Invalid encoded frame length: {}", h.payload_len));

    // Read straight into the item's buffer, which is not zero-filled first.
    EncodedFrame item;
    item.data.resize(h.payload_len);
    if (!conn.read_exact(item.data, wait)) return base::Err("Failed to read frame data");

    // Checked whatever the shape flag says: a length this large means the stream is garbage.
    if (h.shape_len > capture_helper::kMaxShapeLen)
      return base::Err(fmt::format("Invalid cursor shape length: {}", h.shape_len));
    std::vector<std::uint8_t> shape;
    if (h.shape_follows()) {
      shape.resize(h.shape_len);
      if (!conn.read_exact(shape, wait)) return base::Err("Failed to read cursor shape data");
      if (count % 60 == 0)
        VLOG_DEBUG(kLogTarget, "Received cursor shape: {}x{}, {} bytes", h.shape_width, h.shape_height, h.shape_len);
    }

    ++count;
    item.cursor_x = h.cursor_x;
    item.cursor_y = h.cursor_y;
    item.cursor_visible = h.cursor_visible != 0;
    item.cursor_shape_changed = h.shape_present != 0;
    item.cursor_shape_type = h.shape_type;
    item.cursor_shape = std::move(shape);
    item.cursor_hotspot_x = h.hotspot_x;
    item.cursor_hotspot_y = h.hotspot_y;
    item.cursor_shape_width = h.shape_width;
    item.cursor_shape_height = h.shape_height;
    item.timestamp_us = h.timestamp_us;
    item.latency_us = h.latency_us;
    item.is_keyframe = h.is_keyframe();
    if (tx.send(std::move(item)) != SendStatus::Sent) return base::Err("Frame channel closed");
  }
  VLOG_INFO(kLogTarget, "Read {} frames from pipe", count);
  return base::ok();
}

namespace {

// The whole run; an error text when it gave up.
std::optional<std::string> reader_loop(FrameSender& tx, const RunState& run, const LaunchConfig& cfg) {
  if (!run.sleep(Waiter::frame_reader, std::chrono::milliseconds(500))) return std::nullopt;
  const auto path = platform::runtime_path(frame_socket_name(cfg.channel_id));
  std::uint32_t relaunches = 0;
  pid_t refused_pid = -1;  // the WARN is written once per refused server, not every retry

  while (run.running->load()) {
    if (run.helper->pid() == 0 || !run.helper->is_running()) {
      if (relaunches >= kMaxRelaunches)
        return fmt::format("Capture helper exceeded {} restart attempts", kMaxRelaunches);
      if (!run.sleep(Waiter::frame_reader, std::chrono::milliseconds(250) * (1u << relaunches))) return std::nullopt;
      if (!run.running->load()) return std::nullopt;
      auto p = session_launcher::launch_capture_helper(*run.sessions, cfg.helper_path, cfg.fps, cfg.bitrate_kbps,
                                                       cfg.codec_word, cfg.channel_id, cfg.exact_output);
      if (!p) return p.error();
      if (run.hooks.after_relaunch) run.hooks.after_relaunch();
      const auto pid = p->pid();
      run.helper->store(std::move(*p));
      ++relaunches;
      VLOG_WARN(kLogTarget, "Capture helper restarted ({}/{}) with PID {}", relaunches, kMaxRelaunches, pid);
      // A stop that came while the helper was being started has taken nothing or the old one:
      // the new helper is ours to end.
      if (!run.running->load()) {
        if (auto orphan = run.helper->take_if(pid)) {
          VLOG_INFO(kLogTarget, "Terminating capture helper PID: {}", pid);
          (void)orphan->terminate();
          if (!orphan->wait_for_exit(std::chrono::milliseconds(3000)))
            VLOG_WARN(kLogTarget, "Capture helper PID {} did not exit within 3s", pid);
        }
        return std::nullopt;
      }
    }

    VLOG_INFO(kLogTarget, "Connecting to capture helper frame pipe {}", path.string());
    auto conn = ls::connect(path, ls::Kind::stream);
    if (!conn) {
      if (conn.kind() == base::ErrorKind::not_found) {
        VLOG_DEBUG(kLogTarget, "Frame pipe not ready yet, retrying...");
        run.sleep(Waiter::frame_reader, std::chrono::milliseconds(500));
      } else {
        VLOG_ERROR(kLogTarget, "Failed to connect to frame pipe: {}", conn.error());
        run.sleep(Waiter::frame_reader, std::chrono::milliseconds(1000));
      }
      continue;
    }
    // Nothing is read from a socket that some other process serves.
    if (auto trusted = run.check_peer(*conn, run.helper->pid()); !trusted) {
      auto peer = conn->peer_credentials();
      const pid_t pid = peer ? peer->pid : 0;
      if (pid != refused_pid)
        VLOG_WARN(kLogTarget, "Refusing capture helper frame pipe {}: {}", path.string(), trusted.error());
      refused_pid = pid;
      conn->close();
      run.sleep(Waiter::frame_reader, std::chrono::milliseconds(500));
      continue;
    }
    VLOG_INFO(kLogTarget, "Connected to capture helper frame pipe!");
    auto st = read_frame_records(*conn, tx, run);
    if (st)
      VLOG_INFO(kLogTarget, "Frame pipe read ended normally");
    else
      VLOG_WARN(kLogTarget, "Frame pipe read error: {}", st.error());
    conn->close();
    if (run.running->load()) {
      VLOG_INFO(kLogTarget, "Reconnecting to capture helper...");
      run.sleep(Waiter::frame_reader, std::chrono::milliseconds(500));
    }
  }
  return std::nullopt;
}

}  // namespace

void run_frame_pipe_reader(FrameSender tx, std::shared_ptr<RunState> run, LaunchConfig cfg) {
  std::optional<std::string> error;
  try {
    error = reader_loop(tx, *run, cfg);
  } catch (const std::exception& e) {
    error = std::string("frame reader failed: ") + e.what();
  } catch (...) {
    error = "frame reader failed";
  }
  tx.reset();
  if (error) VLOG_ERROR(kLogTarget, "Receive frames loop error: {}", *error);
  run->running->store(false);
  // The control writer and the input connector stop waiting at once.
  run->cancel->cancel();
  --*run->live_threads;
}

}  // namespace capture_receiver
