// Stands in for a client program in the process tests: waits until killed. With "--with-child"
// it first starts /bin/sleep as a child of its own.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--with-child") == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  for (;;) ::pause();
}
