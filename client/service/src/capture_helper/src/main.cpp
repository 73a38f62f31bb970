// velmora-capture: captures the session's display for the host and serves its sockets.
#include <string>
#include <vector>

#include "capture_helper/helper_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return capture_helper::helper_main(args);
}
