#pragma once
// A router in a network namespace of the test's own, for the UPnP tests: a gateway namespace
// (LAN 10.251.0.1 and .2, WAN 198.20.0.7 on a veth pair that leads nowhere) and a host
// namespace (10.251.0.100, default route via .1), named after the test's pid; the gateway is
// miniupnpd or the scripted gateway.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/setup.h"
#include "platform/command_runner.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace upnp::netns_testing {

using namespace std::chrono_literals;

inline constexpr const char* kIp = "/usr/sbin/ip";
inline const std::string kHostAddr = "10.251.0.100";

inline std::string run(std::vector<std::string> argv) {
  platform::SystemRunner r;
  auto out = r.run(argv, {.timeout = 20s});
  if (!out) return "run failed: " + out.error();
  return out->stdout_text + out->stderr_text;
}

struct GatewayNetns : ::testing::Test {
  std::string tag = std::to_string(::getpid());
  std::string gw = "vrgw" + tag, host = "vrh" + tag;
  test_support::TempDir tmp{"velmora-upnp"};
  logging::ScopedCapture cap;

  explicit GatewayNetns(std::string_view log_filter = "velmora_host::upnp=info,velmora_host::streaming=info,off")
      : cap(log_filter) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces";
    std::string a = "vg" + tag, b = "vh" + tag, e0 = "ve" + tag, e1 = "vx" + tag;
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {kIp, "netns", "add", gw},
             {kIp, "netns", "add", host},
             {kIp, "link", "add", a, "type", "veth", "peer", "name", b},
             {kIp, "link", "set", a, "netns", gw},
             {kIp, "link", "set", b, "netns", host},
             {kIp, "-n", gw, "link", "set", "lo", "up"},
             {kIp, "-n", host, "link", "set", "lo", "up"},
             {kIp, "-n", gw, "addr", "add", "10.251.0.1/24", "dev", a},
             {kIp, "-n", gw, "addr", "add", "10.251.0.2/24", "dev", a},
             {kIp, "-n", gw, "link", "set", a, "up"},
             {kIp, "-n", gw, "link", "add", e0, "type", "veth", "peer", "name", e1},
             {kIp, "-n", gw, "addr", "add", "198.20.0.7/24", "dev", e0},
             {kIp, "-n", gw, "link", "set", e0, "up"},
             {kIp, "-n", gw, "link", "set", e1, "up"},
             {kIp, "-n", host, "addr", "add", kHostAddr + "/24", "dev", b},
             {kIp, "-n", host, "link", "set", b, "up"},
             {kIp, "-n", host, "route", "add", "default", "via", "10.251.0.1"},
         }) {
      platform::SystemRunner r;
      auto out = r.run(cmd, {.timeout = 20s});
      if (!out || !out->success()) {
        GTEST_SKIP() << "needs root: cannot set up namespaces (" << cmd[1] << " " << cmd[2] << ": "
                     << (out ? out->stderr_text : out.error()) << ")";
      }
    }
    lan_if = a;
    wan_if = e0;
  }
  void TearDown() override {
    gateway_proc.reset();
    if (::geteuid() != 0) return;
    run({kIp, "netns", "del", gw});
    run({kIp, "netns", "del", host});
  }

  // Runs f on a thread inside the host namespace; threads it starts (a run time's) are there too.
  template <class F>
  void in_host(F f) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  void start_miniupnpd() {
    auto rules = tmp.path / "rules.nft";
    std::ofstream(rules)
        << "table inet filter {\n"
           "  chain miniupnpd { }\n  chain prerouting_miniupnpd { }\n  chain postrouting_miniupnpd { }\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; "
           "}\n"
           "}\n";
    ASSERT_EQ(run({kIp, "netns", "exec", gw, "/usr/sbin/nft", "-f", rules.string()}), "");
    auto conf = tmp.path / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << wan_if << "\nlistening_ip=" << lan_if
                        << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                           "allow 1024-65535 10.251.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    gateway_proc = std::make_unique<test_support::ChildProcess>(
        // A pid file of its own: the default one is shared with any other miniupnpd running at the
        // same time (another test's), whose lock would end this one at start.
        std::vector<std::string>{kIp, "netns", "exec", gw, "/usr/sbin/miniupnpd", "-f", conf.string(), "-P",
                                 (tmp.path / "miniupnpd.pid").string(), "-d"},
        test_support::ChildOptions{.pipe_stdin = false, .pipe_stdout = true, .quiet_stderr = true});
    // It speaks only on stderr; wait until its HTTP port answers an SSDP search instead.
    for (int i = 0; i < 50; ++i) {
      std::string out = run({kIp, "netns", "exec", host, "/usr/bin/timeout", "5", "/usr/bin/upnpc", "-s"});
      if (out.find("Found") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "miniupnpd did not come up";
  }

  // `options`: the script's --external and --delay-first.
  void start_scripted(const std::string& bind_ip, int refused, const std::string& reply_ip = "",
                      const std::vector<std::string>& options = {}) {
    std::string script =
        std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/service/tests/upnp/scripted_gateway.py";
    std::vector<std::string> argv{kIp,
                                  "netns",
                                  "exec",
                                  gw,
                                  "/usr/bin/python3",
                                  script,
                                  bind_ip,
                                  std::to_string(refused),
                                  reply_ip.empty() ? bind_ip : reply_ip};
    argv.insert(argv.end(), options.begin(), options.end());
    gateway_proc = std::make_unique<test_support::ChildProcess>(argv);
    ASSERT_TRUE(gateway_proc->expect("ready ", 15s)) << "scripted gateway did not start";
  }

  // upnpc -l's mapping lines: "<i> UDP <ext>-><client>:<int> 'desc' '' <lease>" (and TCP ones
  // when asked for).
  std::vector<std::string> mappings(bool with_tcp = false) {
    std::string out = run({kIp, "netns", "exec", host, "/usr/bin/upnpc", "-l"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.find("->") != std::string::npos &&
          (l.find("UDP") != std::string::npos || (with_tcp && l.find("TCP") != std::string::npos)))
        lines.push_back(l);
    return lines;
  }

  std::vector<std::string> info() {
    std::vector<std::string> out;
    for (auto& e : cap.sink().events())
      if (e.level == logging::Level::Info) out.push_back(e.message);
    return out;
  }

  std::string lan_if, wan_if;
  std::unique_ptr<test_support::ChildProcess> gateway_proc;
};

}  // namespace upnp::netns_testing
