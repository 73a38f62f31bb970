#include "capture_helper/helper_main.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <thread>

#include "capture_helper/control.h"
#include "capture_helper/helper_log.h"
#include "capture_helper/input_display.h"
#include "capture_loop/backend.h"
#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/logind.h"
#include "platform/input/system_input.h"
#include "platform/paths.h"
#include "vdd/vdd.h"
#include "vdd/xrandr_monitors.h"

namespace capture_helper {

namespace ls = platform::local_socket;
using std::chrono::milliseconds;

namespace {

class SocketWriter final : public FrameWriter {
 public:
  explicit SocketWriter(ls::Connection& c) : c_(c) {}
  base::Status write(std::span<const std::uint8_t> bytes) override { return c_.write_all(bytes); }

 private:
  ls::Connection& c_;
};

void pause(const ls::Canceller* cancel, milliseconds d) {
  if (cancel) (void)cancel->sleep_for(d);
  else std::this_thread::sleep_for(d);
}

std::string session_id_text() {
  std::ifstream in("/proc/self/sessionid");
  unsigned long long id = 0;
  if (!(in >> id) || id == 0xFFFFFFFFull) return "None";
  return fmt::format("Some({})", id);
}

// The count between the first "<count>" and the "</count>" after it: an optional sign and digits
// only, else 0.
std::int32_t settings_monitor_count(std::string_view text) {
  const auto open = text.find("<count>");
  if (open == std::string_view::npos) return 0;
  const auto close = text.find("</count>", open);
  if (close == std::string_view::npos) return 0;
  std::string_view v = text.substr(open + 7, close - open - 7);
  std::int32_t n = 0;
  if (v.starts_with('+')) v.remove_prefix(1);  // from_chars takes a minus only
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

void prepare_virtual_display(vdd::MonitorSource& monitors) {
  const auto counted = monitors.count();
  if (!counted) {
    // Unknown is not "none": a virtual monitor is raised only for a desktop seen without one.
    VLOG_WARN(kTarget, "Physical monitor count unknown; VDD settings left alone");
    return;
  }
  VLOG_INFO(kTarget, "Physical monitor count: {}", *counted);
  const auto path = vdd::settings_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    VLOG_WARN(kTarget, "VDD settings file not found: {}", path.string());
    return;
  }
  auto text = vdd::read_settings_text();
  if (!text) {
    VLOG_WARN(kTarget, "Failed to read VDD settings: {}", text.error());
    return;
  }
  const std::int32_t count = settings_monitor_count(*text);
  VLOG_INFO(kTarget, "VDD monitor count: {}", count);
  if (*counted != 0) return;
  if (count == 0) {
    replace_all(*text, "<count>0</count>", "<count>1</count>");
    if (auto written = vdd::write_settings_text(*text); !written)
      VLOG_ERROR(kTarget, "Failed to enable VDD settings: {}", written.error());
    else
      VLOG_INFO(kTarget, "VDD settings monitor count set to 1");
  }
  // The driver is outside this system, and none exists here.
  VLOG_WARN(kTarget,
            "VDD device node creation failed: no virtual display driver exists on this system, and the X server has "
            "no connected output");
}

// The capture modules compiled into this program log under the host's names; in this program's
// file they show as its own modules.
std::string helper_target(std::string_view target) {
  constexpr std::string_view kHost = "velmora_host::";
  if (target.starts_with(kHost)) return std::string(kTarget) + "::" + std::string(target.substr(kHost.size()));
  return std::string(target);
}

std::uint32_t probe_exact_codecs(const EncoderProbe& probe) {
  using gpu_pipeline::VideoCodec;
  std::uint32_t mask = 0;
  const std::pair<VideoCodec, std::uint32_t> rows[] = {{VideoCodec::H264, 1}, {VideoCodec::H265, 2}, {VideoCodec::AV1, 4}};
  for (const auto& [codec, bit] : rows) {
    auto got = probe(codec);
    const auto name = gpu_pipeline::display_name(codec);
    if (!got) {
      VLOG_WARN(kTarget, "{} capture pipeline probe failed: {}", name, got.error());
    } else if (*got != codec) {
      VLOG_WARN(kTarget, "{} probe produced {} instead; excluding it", name, gpu_pipeline::display_name(*got));
    } else {
      VLOG_INFO(kTarget, "Exact {} capture pipeline probe succeeded", name);
      mask |= bit;
    }
  }
  return mask;
}

EncoderProbe system_encoder_probe() {
  // The whole capture pipeline, as a capture would build it: with no display to grab, no codec
  // passes.
  return [](gpu_pipeline::VideoCodec codec) -> base::Result<gpu_pipeline::VideoCodec> {
    auto backend = capture_loop::make_x11_backend(gpu_pipeline::system_encoders());
    gpu_pipeline::PipelineOptions options;
    options.fps = 60;
    options.bitrate_kbps = 20000;
    options.codec = codec;
    options.use_duplication = true;
    VR_TRY(auto pipeline, backend->create_pipeline(options));
    return pipeline->encoder().codec;
  };
}

base::Status run_frame_pipe_server(const std::string& socket_name, const Cells& cells, const CaptureRun& run,
                                   const ls::Canceller* cancel) {
  std::uint32_t failures = 0;
  const auto path = platform::runtime_path(socket_name);
  std::optional<ls::Server> server;
  while (cells.running->load()) {
    if (!server) {
      VLOG_INFO(kTarget, "Creating frame pipe: {}", socket_name);
      auto s = ls::Server::listen(path, {.kind = ls::Kind::stream, .mode = 0600, .single_client = true});
      if (!s) {
        VLOG_ERROR(kTarget, "Failed to create frame pipe: {}", s.error());
        pause(cancel, milliseconds(1000));
        continue;
      }
      server = std::move(*s);
    }
    VLOG_INFO(kTarget, "Waiting for service connection to frame pipe...");
    auto c = server->accept({.cancel = cancel});
    if (!c) {
      if (!cells.running->load() || (cancel && cancel->cancelled())) break;
      VLOG_ERROR(kTarget, "Frame pipe connect failed: {}", c.error());
      pause(cancel, milliseconds(1000));
      continue;
    }
    if (!peer_is_root(*c)) {
      VLOG_WARN(kTarget, "Refused a frame pipe client that is not root");
      continue;
    }
    VLOG_INFO(kTarget, "Service connected to frame pipe! Starting GPU capture pipeline...");
    SocketWriter writer(*c);
    auto r = run(writer);
    if (r) {
      failures = 0;
      VLOG_INFO(kTarget, "Capture loop ended normally");
    } else {
      ++failures;
      VLOG_ERROR(kTarget, "Capture loop error ({}/3): {}", failures, r.error());
      if (failures >= 3) {
        c->close();
        server->close();
        return base::Err(fmt::format("Capture pipeline failed three times: {}", r.error()));
      }
    }
    c->close();
    VLOG_INFO(kTarget, "Frame connection closed, waiting for reconnection...");
    if (cells.running->load()) pause(cancel, milliseconds(500));
  }
  if (server) server->close();
  VLOG_INFO(kTarget, "Capture server shutting down");
  return base::ok();
}

int helper_main(const std::vector<std::string>& args) {
  auto parsed = parse_capture_args(args);
  if (!parsed) {
    std::fprintf(stderr, "Invalid capture-helper arguments: %s\n", parsed.error().c_str());
    return kExitBadArgs;
  }
  const CaptureConfig cfg = *parsed;

  // Signals are taken by one thread of our own, so every other thread runs with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<LogReceiver> log_rx = init_logging();
  const std::string bar(40, '=');
  VLOG_INFO(kTarget, "{}", bar);
  VLOG_INFO(kTarget, "Velmora Capture Helper starting...");
  VLOG_INFO(kTarget, "Version: 1.2.0 (with log sync)");
  VLOG_INFO(kTarget, "Session ID: {}", session_id_text());
  VLOG_INFO(kTarget, "PID: {}", ::getpid());
  VLOG_INFO(kTarget, "Log sync enabled: {}", log_rx.has_value());
  VLOG_INFO(kTarget, "{}", bar);
  {
    vdd::XrandrMonitorSource monitors("");
    prepare_virtual_display(monitors);
  }

  if (cfg.probe_codecs) {
    const auto mask = probe_exact_codecs(system_encoder_probe());
    VLOG_INFO(kTarget, "Capture-helper exact codec probe mask: 0x{:02X}", mask);
    return kExitProbeBase | static_cast<int>(mask);
  }

  VLOG_INFO(kTarget, "Capture config: codec={}, fps={}, bitrate={}kbps, output={}, channel={}",
            gpu_pipeline::display_name(cfg.codec), cfg.fps, cfg.bitrate_kbps, output_text(cfg),
            cfg.channel.value_or("legacy"));
  const auto names = socket_names(cfg.channel);
  Cells cells;
  cells.target_bitrate_kbps->store(cfg.bitrate_kbps);
  cells.target_fps->store(cfg.fps);

  if (auto dir = platform::ensure_runtime_dir(); !dir) VLOG_ERROR(kTarget, "Runtime folder: {}", dir.error());
  // No other thread runs yet: XAUTHORITY may still be pointed at our cookie file.
  const auto cookies = platform::runtime_path("VelmoraCaptureXauth-" + std::to_string(::getpid()));
  InputDisplay::take_over_cookies(cookies);
  auto canceller = ls::Canceller::create();
  if (!canceller) {
    VLOG_ERROR(kTarget, "Capture helper error: {}", canceller.error());
    return kExitCaptureFailed;
  }
  std::shared_ptr<ls::Canceller> cancel = *canceller;

  std::thread([stop_signals, running = cells.running, cancel]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) != 0) continue;
      VLOG_INFO(kTarget, "Received shutdown signal");
      running->store(false);
      cancel->cancel();
    }
  }).detach();

  // The input helper's default socket, whatever our own channel.
  InputHelperSlot helper_slot(platform::runtime_path(input_helper::kDefaultInputSocket).string());
  std::unique_ptr<platform::input::SystemInput> input;
  if (auto x = platform::input::open_xtest(""); x) input = std::move(*x);
  else VLOG_WARN(kTarget, "[INPUT] XTest unavailable: {}", x.error());
  ControlEnv control_env{input.get(), &helper_slot};

  std::thread log_thread;
  if (log_rx) {
    log_thread = std::thread(
        [](LogReceiver rx, std::string name, std::shared_ptr<std::atomic<bool>> running, ls::Canceller* c) {
          try {
            run_log_pipe_server(std::move(rx), std::move(name), std::move(running), c);
          } catch (...) {
          }
        },
        std::move(*log_rx), names.log, cells.running, cancel.get());
  }

  VLOG_INFO(kTarget, ">>> Starting input handling thread...");
  std::thread input_thread([&] {
    VLOG_INFO(kTarget, ">>> Input thread spawned, calling run_input_server...");
    try {
      run_input_server(names.control, cells, control_env, cancel.get());
    } catch (...) {
    }
    VLOG_INFO(kTarget, ">>> Input thread exiting");
  });

  auto target = std::make_shared<capture_loop::DisplayTarget>();
  auto backend = capture_loop::make_x11_backend(gpu_pipeline::system_encoders(), target);
  // The capture follows the session in the foreground of seat0.
  platform::LogindSessions sessions;
  InputDisplay input_display(sessions, target, std::string());
  sessions.start_events([&input_display](platform::SessionEvent e, const std::string&) {
    if (e == platform::SessionEvent::ConsoleConnect) input_display.note_change();
  });
  LoopEnv env;
  env.backend = backend.get();
  env.switch_to_input_desktop = [&input_display] { return input_display.switch_to_input_display(); };
  env.input_desktop_changed = [&input_display] { return input_display.take_change(); };
  env.product_dir = platform::program_data_dir().empty() ? std::string() : platform::product_dir().string();
  if (!env.product_dir.empty()) (void)platform::ensure_product_dir();
  CaptureRun run = [&](FrameWriter& out) {
    return run_capture_loop(out, env, cfg.codec, cfg.exact_output, cfg.fps, cells);
  };
  auto served = run_frame_pipe_server(names.frame, cells, run, cancel.get());
  if (!served) {
    VLOG_ERROR(kTarget, "Capture helper error: {}", served.error());
    std::_Exit(kExitCaptureFailed);
  }
  cells.running->store(false);
  cancel->cancel();
  sessions.stop_events();
  if (input_thread.joinable()) input_thread.join();
  if (log_thread.joinable()) log_thread.join();
  if (helper_slot.close()) VLOG_INFO(kTarget, "Input helper pipe closed");
  std::error_code gone;
  std::filesystem::remove(cookies, gone);
  VLOG_INFO(kTarget, "Capture helper exiting");
  return kExitNormal;
}

}  // namespace capture_helper
