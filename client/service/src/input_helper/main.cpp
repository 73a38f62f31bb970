// velmora-input: the input helper the host's worker starts in the console session.

#include <string>
#include <vector>

#include "input_helper/input_helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return input_helper::main(args);
}
