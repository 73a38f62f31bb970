#pragma once
// Log targets of the capture and encoding modules. They begin with the program's name, since the
// same modules run in the host ("velmora_host::encoder") and in the capture helper
// ("velmora_capture::encoder").

#include <string>
#include <string_view>

namespace gpu_pipeline {

// Sets the program part of the targets; the capture helper calls it once at start-up with
// "velmora_capture". Until then the targets begin with "velmora_host".
void set_log_program(std::string_view program);

const std::string& log_target();          // "<program>::gpu_pipeline"
const std::string& encoder_log_target();  // "<program>::encoder"

}  // namespace gpu_pipeline
