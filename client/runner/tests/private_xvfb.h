// The runner tests' display: a private Xvfb, with DISPLAY pointing at it for the whole program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "xvfb.h"

namespace runner_testing {

// Ends the program when no server starts; the server lives as long as the returned value.
inline std::unique_ptr<capture_testing::Xvfb> start_private_xvfb(int width, int height) {
  auto xvfb = capture_testing::Xvfb::start(width, height);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
    std::exit(1);
  }
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  return std::move(*xvfb);
}

}  // namespace runner_testing
