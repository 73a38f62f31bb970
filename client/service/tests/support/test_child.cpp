// Stands in for the worker and for stale port holders in the host's tests.
//   --listen PORT...   holds TCP listeners on 0.0.0.0 at those ports until killed
//   anything else      a worker: notes its start, arguments and environment in $ProgramData,
//                      exits 75 once when $ProgramData/exit75 exists, else waits to be killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--listen") == 0) {
    for (int i = 2; i < argc; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[i])));
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return 3;
    }
    std::fputs("listening\n", stdout);
    std::fflush(stdout);
    for (;;) ::pause();
  }
  const char* pd = std::getenv("ProgramData");
  std::string dir = pd ? pd : "/tmp";
  std::string pid = std::to_string(::getpid());
  {
    std::ofstream info(dir + "/worker-" + pid + ".txt");
    for (int i = 1; i < argc; ++i) info << "arg " << argv[i] << "\n";
    for (char** e = environ; *e; ++e) info << "env " << *e << "\n";
  }
  { std::ofstream(dir + "/worker-starts", std::ios::app) << pid << "\n"; }
  if (::unlink((dir + "/exit75").c_str()) == 0) return 75;
  for (;;) ::pause();
}
