// velmora-relay: the development account and signaling server (see README.md).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <string>

#include "logging/log.h"
#include "logging/setup.h"
#include "relay_state.h"
#include "server.h"

namespace {
void usage() {
  std::cerr << "usage: velmora-relay [--listen ADDR] [--port N] [--cert PEM --key PEM]\n"
               "                     [--access-ttl SECONDS] [--download-dir DIR] [--test-hooks]\n"
               "                     [--no-gamestream] [--secret-file PATH] [--peer-uid UID]... [--user NAME]\n";
}

// The tokens' signing key kept in a file of ours (0600, never a link), made on first use, so
// that a restarted relay still takes the tokens it handed out: an app left open stays signed in.
// Empty, with `error` set, when the file cannot be had.
std::string read_or_make_secret(const std::string& path, std::string& error) {
  auto fail = [&](std::string text) {
    error = std::move(text);
    return std::string();
  };
  // Not waiting on a FIFO put in its place: the checks below refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const std::string hex = relay::random_hex(32);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!written) return fail(path + ": " + std::strerror(err));
    return hex;
  }
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  struct stat st {};
  std::string hex(65, '\0');
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, hex.data(), hex.size()) : -1;
  ::close(fd);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(path + " is not a regular file of ours that only we can read");
  hex.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail(path + " does not hold a secret of 64 hexadecimal digits");
  return hex;
}
}  // namespace

int main(int argc, char** argv) {
  relay::ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      opts.listen = next();
    else if (a == "--port")
      opts.port = static_cast<std::uint16_t>(std::stoul(next()));
    else if (a == "--cert")
      opts.cert_file = next();
    else if (a == "--key")
      opts.key_file = next();
    else if (a == "--access-ttl")
      opts.state.access_ttl = std::chrono::seconds(std::stol(next()));
    else if (a == "--download-dir")
      opts.state.download_dir = next();
    else if (a == "--test-hooks")
      opts.state.test_hooks = true;
    else if (a == "--no-gamestream")
      opts.state.gamestream = false;
    else if (a == "--peer-uid")
      opts.peer_uids.push_back(static_cast<uid_t>(std::stoul(next())));
    else if (a == "--user")
      opts.run_as = next();
    else if (a == "--secret-file") {
      std::string error;
      opts.state.secret = read_or_make_secret(next(), error);
      if (opts.state.secret.empty()) {
        std::cerr << "velmora-relay: " << error << "\n";
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  // Logs go to stderr so that stdout carries only the listening line that tests wait for.
  (void)logging::install(logging::Filter::from_env_or("info"), {logging::stderr_sink(false)});
  return relay::run_server(opts);
}
