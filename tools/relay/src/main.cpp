// velmora-relay: the development account and signaling server (see README.md).

#include <cstdlib>
#include <iostream>
#include <string>

#include "logging/log.h"
#include "logging/setup.h"
#include "server.h"

namespace {
void usage() {
  std::cerr << "usage: velmora-relay [--listen ADDR] [--port N] [--cert PEM --key PEM]\n"
               "                     [--access-ttl SECONDS] [--download-dir DIR] [--test-hooks]\n"
               "                     [--no-gamestream]\n";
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
    else {
      usage();
      return 2;
    }
  }
  // Logs go to stderr so that stdout carries only the listening line that tests wait for.
  (void)logging::install(logging::Filter::from_env_or("info"), {logging::stderr_sink(false)});
  return relay::run_server(opts);
}
