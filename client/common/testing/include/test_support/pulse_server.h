#pragma once
// A private PulseAudio daemon for a test, with one null sink as the default: every client of
// the process (ours, pactl, parec) finds it through PULSE_SERVER while the object lives.
//
// It runs as root here as in CI: a private HOME and XDG_RUNTIME_DIR (mode 0700), no autospawn,
// no D-Bus, no shared memory, no idle exit, only the native protocol on a socket in its runtime
// folder, for its own user and its cookie's holders alone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace test_support {

class PulseServer {
 public:
  static constexpr const char* kPulse = "/usr/bin/pulseaudio";
  static constexpr const char* kPactl = "/usr/bin/pactl";
  static constexpr const char* kParec = "/usr/bin/parec";

  // Whether the programs are installed.
  static bool available();
  // Starts the daemon and loads a 48 kHz stereo null sink named `sink`, made the default.
  explicit PulseServer(std::string sink = "viewer");
  ~PulseServer();
  // Ends the daemon (a server that goes away); the environment stays until the object goes.
  void stop() { daemon_.reset(); }
  // The daemon answers and the sink is loaded.
  bool ready() const { return ready_; }
  const std::string& sink() const { return sink_; }
  const std::filesystem::path& folder() const { return dir_.path; }

  // Runs a program to its end; its output lines, or nullopt when it failed.
  static std::optional<std::vector<std::string>> run(std::vector<std::string> argv);

  // Records the sink's monitor (s16le, 48 kHz, stereo) into a WAV file of the folder until stop.
  class Recording {
   public:
    explicit Recording(const PulseServer& server, const std::string& name);
    // Stereo frames written so far (the monitor delivers in blocks: a null sink without players
    // may hold back a second or two).
    std::size_t frames() const;
    // Ends the recording; the interleaved samples.
    std::vector<std::int16_t> stop();

   private:
    std::filesystem::path path_;
    std::unique_ptr<ChildProcess> parec_;
  };

 private:
  TempDir dir_{"velmora-pulse"};
  std::string sink_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<ChildProcess> daemon_;
  bool ready_ = false;
};

}  // namespace test_support
