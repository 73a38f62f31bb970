// Stands in for a host in the process tests: starts the program it is given as a child of its
// own (platform::start_child; with "--keep" one that does not end with it), prints that child's
// pid and waits until killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child.h"

int main(int argc, char** argv) {
  int first = 1;
  platform::ChildSpec spec;
  if (argc > 1 && std::strcmp(argv[1], "--keep") == 0) {
    spec.ends_with_parent = false;
    first = 2;
  }
  spec.argv.assign(argv + first, argv + argc);
  auto child = platform::start_child(spec);
  if (!child) {
    std::printf("error %s\n", child.error().c_str());
    return 1;
  }
  std::printf("%u\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
