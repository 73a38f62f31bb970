#pragma once
// The program body of velmora-capture and the parts of its start-up that tests drive.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper/args.h"
#include "capture_helper/capture_loop.h"
#include "platform/local_socket.h"
#include "vdd/vdd.h"

namespace capture_helper {

inline constexpr int kExitNormal = 0;
inline constexpr int kExitCaptureFailed = 1;
inline constexpr int kExitBadArgs = 2;
inline constexpr int kExitProbeBase = 0x40;

// Which codecs a capture pipeline of exactly that codec builds for: bit 1 H.264, 2 HEVC, 4 AV1.
// The probe gives the codec a built pipeline encodes; each is released before the next.
using EncoderProbe = std::function<base::Result<gpu_pipeline::VideoCodec>(gpu_pipeline::VideoCodec)>;
std::uint32_t probe_exact_codecs(const EncoderProbe& probe);
// Capture pipelines on the session's display with the machine's encoders (60 fps, 20000 kbit/s).
EncoderProbe system_encoder_probe();

// Once at start: counts the session's monitors and, when there is none, asks the outside
// display driver's settings for one monitor. Every failure is only logged.
void prepare_virtual_display(vdd::MonitorSource& monitors);

// One capture run into a connected frame socket.
using CaptureRun = std::function<base::Status(FrameWriter& out)>;

// Serves the frame socket until `running` clears (success) or three runs in a row failed.
base::Status run_frame_pipe_server(const std::string& socket_name, const Cells& cells, const CaptureRun& run,
                                   const platform::local_socket::Canceller* cancel);

// "velmora_host::gpu_pipeline" -> "velmora_capture::gpu_pipeline"; other targets unchanged.
std::string helper_target(std::string_view target);

// The whole program; returns the exit code.
int helper_main(const std::vector<std::string>& args);

}  // namespace capture_helper
