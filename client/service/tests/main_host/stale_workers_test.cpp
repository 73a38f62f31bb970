#include "main_host/stale_workers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace main_host;

namespace {

const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:BB75 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 100 0 0 10 0\n"
    "   1: 00000000:BF5D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 100 0 0 10 0\n"
    "   2: 0100007F:CEFD 0100007F:9C40 06 00000000:00000000 03:00000FA0 00000000     0        0 0 3 0\n"
    "   3: 00000000:CEFD 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2001 1 0 100 0 0 10 0\n"
    "   4: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3001 1 0 100 0 0 10 0\n"
    "garbage line\n";
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:F60D 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 4001 1 0 100 0 0 10 0\n";

}  // namespace

TEST(StaleWorkers, ParsesKernelSocketTables) {
  auto v4 = parse_proc_net_tcp(kTcp);
  ASSERT_EQ(v4.size(), 5u);
  EXPECT_EQ(v4[0].local_port, 47989);
  EXPECT_EQ(v4[0].inode, 1001u);
  EXPECT_EQ(v4[2].local_port, 52989);
  EXPECT_EQ(v4[2].inode, 0u);
  auto v6 = parse_proc_net_tcp(kTcp6);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].local_port, 62989);
}

// A /proc of our own making: pid 300 holds 47989 and 48989, pid 200 holds 52989, pid 400 the
// IPv6 62989, pid 500 port 80; a closing connection on 52989 has no owner.
TEST(StaleWorkers, OwnersKeepTheirLowestPort) {
  test_support::TempDir proc;
  fs::create_directories(proc.path / "net");
  std::ofstream(proc.path / "net/tcp") << kTcp;
  std::ofstream(proc.path / "net/tcp6") << kTcp6;
  auto holds = [&](int pid, std::vector<int> inodes) {
    auto fd = proc.path / std::to_string(pid) / "fd";
    fs::create_directories(fd);
    int n = 3;
    for (int i : inodes) fs::create_symlink("socket:[" + std::to_string(i) + "]", fd / std::to_string(n++));
    fs::create_symlink("/dev/null", fd / "0");
  };
  holds(300, {1002, 1001});
  holds(200, {2001});
  holds(400, {4001});
  holds(500, {3001});
  fs::create_directories(proc.path / "self");
  auto owners = gamestream_port_owners(proc.path);
  EXPECT_EQ(owners, (std::map<std::uint32_t, std::uint16_t>{{0, 52989}, {200, 52989}, {300, 47989}, {400, 62989}}));
}
