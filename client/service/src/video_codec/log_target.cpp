#include "video_codec/log_target.h"

#include <mutex>

namespace gpu_pipeline {
namespace {

struct Targets {
  std::string pipeline = "velmora_host::gpu_pipeline";
  std::string encoder = "velmora_host::encoder";
};

Targets& targets() {
  static Targets t;
  return t;
}

}  // namespace

void set_log_program(std::string_view program) {
  // Called before any capture thread starts, so plain writes suffice.
  targets().pipeline = std::string(program) + "::gpu_pipeline";
  targets().encoder = std::string(program) + "::encoder";
}

const std::string& log_target() { return targets().pipeline; }
const std::string& encoder_log_target() { return targets().encoder; }

}  // namespace gpu_pipeline
