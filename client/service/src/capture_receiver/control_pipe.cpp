// The control writer and the input connector: the two threads of a run that only write.

#include <exception>
#include <optional>

#include "capture_receiver/capture_receiver.h"
#include "input_helper/input_event_record.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace capture_receiver {

namespace ls = platform::local_socket;
using namespace std::chrono_literals;

namespace {

void control_loop(const RunState& run, const std::string& socket_name, const SharedFlag& keyframe_request,
                  std::uint32_t bitrate_kbps, std::uint32_t fps) {
  const auto path = platform::runtime_path(socket_name);
  const auto quality = input_helper::encode(
      input_helper::InputEventRecord::quality(static_cast<std::int32_t>(bitrate_kbps), static_cast<std::int32_t>(fps)));
  const auto idr = input_helper::encode(input_helper::InputEventRecord::force_idr());
  std::optional<ls::Connection> conn;
  pid_t refused_pid = -1;  // the WARN is written once per refused server, not every 100 ms

  while (run.running->load()) {
    if (!conn) {
      auto c = ls::connect(path, ls::Kind::seqpacket);
      if (!c) {
        run.sleep(Waiter::control_writer, 100ms);
        continue;
      }
      if (auto trusted = run.check_peer(*c, run.helper->pid()); !trusted) {
        auto peer = c->peer_credentials();
        pid_t pid = peer ? peer->pid : 0;
        if (pid != refused_pid)
          VLOG_WARN(kLogTarget, "Refusing capture control pipe {}: {}", path.string(), trusted.error());
        refused_pid = pid;
        run.sleep(Waiter::control_writer, 100ms);
        continue;
      }
      if (c->write_all(quality)) {
        VLOG_INFO(kLogTarget, "Connected to capture control pipe {}", path.string());
        conn.emplace(std::move(*c));
      }
    }
    if (keyframe_request->exchange(false)) {
      if (!conn) {
        // The quality record of this pass did not go out; the request waits for the next.
        keyframe_request->store(true);
      } else if (!conn->write_all(idr)) {
        keyframe_request->store(true);
        conn.reset();
        continue;
      }
    }
    run.sleep(Waiter::control_writer, 10ms);
  }
}

void connector_loop(const RunState& run, input_sender::SharedInputSender& sender) {
  if (!run.sleep(Waiter::input_connector, 1500ms)) return;
  auto keep_going = [&] { return run.running->load(); };
  auto sleep = [&](std::chrono::milliseconds d) { return run.sleep(Waiter::input_connector, d); };
  while (run.running->load()) {
    {
      std::lock_guard lock(sender.mu);
      if (sender.sender.connected()) return;
    }
    // The lock is taken per attempt inside, so stop() never waits out the 20 attempts.
    auto st = input_sender::connect_shared(sender, 20, sleep, keep_going);
    if (st) {
      VLOG_INFO(kLogTarget, "Input sender connected to input_helper (USER session)");
      return;
    }
    if (!run.running->load()) return;
    VLOG_WARN(kLogTarget, "Input sender connection failed: {}", st.error());
    if (!run.sleep(Waiter::input_connector, 2000ms)) return;
  }
}

}  // namespace

void capture_control_pipe(std::shared_ptr<RunState> run, std::string socket_name, SharedFlag keyframe_request,
                          std::uint32_t bitrate_kbps, std::uint32_t fps) {
  try {
    control_loop(*run, socket_name, keyframe_request, bitrate_kbps, fps);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "Capture control pipe failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR(kLogTarget, "Capture control pipe failed");
  }
  --*run->live_threads;
}

void input_sender_connector(std::shared_ptr<RunState> run, std::shared_ptr<input_sender::SharedInputSender> sender) {
  try {
    connector_loop(*run, *sender);
  } catch (const std::exception& e) {
    VLOG_ERROR(kLogTarget, "Input sender connector failed: {}", e.what());
  } catch (...) {
    VLOG_ERROR(kLogTarget, "Input sender connector failed");
  }
  --*run->live_threads;
}

}  // namespace capture_receiver
