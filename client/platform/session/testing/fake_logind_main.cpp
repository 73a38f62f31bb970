// velmora_fake_logind ADDRESS UID DISPLAY LEADER_PID [RUNTIME_PREFIX]
// The tests' logind as a program, for end-to-end runs: on the bus at ADDRESS it serves one
// session "e2e" of UID on DISPLAY, led by LEADER_PID, active on seat0. Prints "ready" once the
// session is active, and runs until its standard input closes or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_logind.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADDRESS UID DISPLAY LEADER_PID [RUNTIME_PREFIX]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the bus thread inherits the mask

  fake_logind::FakeLogind logind(argv[1], argc > 5 ? argv[5] : "/tmp/fake-runtime-");
  if (!logind.ok()) {
    std::fprintf(stderr, "fake logind: cannot take org.freedesktop.login1 on %s\n", argv[1]);
    return 1;
  }
  const auto uid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto leader = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  logind.add_session({"e2e", uid, argv[3], leader, 0});
  logind.set_active("e2e");
  std::printf("ready\n");
  std::fflush(stdout);

  // Standard input closing (the test gone) ends it as a signal does.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
