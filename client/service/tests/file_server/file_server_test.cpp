// The direct TCP file port against a Python client written to the wire rules, on loopback; the
// offer's address rules with fake sources and, in a network namespace the test makes, for real.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <numeric>

#include <fmt/ranges.h>

#include <openssl/sha.h>

#include "base/clock.h"
#include "file_server/file_server.h"
#include "runtime/time.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "scratch_user.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/loop_fs.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "built_paths.h"

namespace file_server {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using test_support::eventually;
const std::string T = "velmora_host::file_server: ";

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void write_file(const std::filesystem::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return s;
}
bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::size_t staged_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().rfind("velmora_tcp_", 0) == 0;
  return n;
}

// ---- Before the server starts (these suites run first) ----

TEST(OfferBeforeStart, FileServerNotAvailable) {
  EXPECT_EQ(build_tcp_transfer_info(), std::nullopt);
  EXPECT_FALSE(advertised_endpoint());
  EXPECT_FALSE(capability_matches(std::string(32, '0')));
}

TEST(OfferAddresses, RulesOrderAndDuplicates) {
  logging::ScopedCapture capture{"warn"};
  AddressSources src;
  src.outbound = [] { return std::optional(address_v4::from_string("10.1.2.3")); };
  src.host_name = [] {
    std::vector<address_v4> v;
    for (auto s : {"127.0.1.1", "10.1.2.3", "169.254.1.1", "192.0.2.5", "198.51.100.1", "203.0.113.9", "224.0.0.251",
                   "0.0.0.0", "255.255.255.255", "100.64.0.1", "192.168.1.20", "172.16.0.9", "8.8.8.8"})
      v.push_back(address_v4::from_string(s));
    return v;
  };
  src.bindable = [](const address_v4& a) { return a.to_string() != "8.8.8.8"; };
  EXPECT_EQ(advertised_addresses(src),
            (std::vector<std::string>{"10.1.2.3", "100.64.0.1", "192.168.1.20", "172.16.0.9"}));
  EXPECT_TRUE(capture.short_lines().empty());
  src.outbound = [] { return std::optional<address_v4>(); };
  src.host_name = [] { return std::vector<address_v4>{address_v4::loopback()}; };
  EXPECT_TRUE(advertised_addresses(src).empty());
  EXPECT_EQ(capture.short_lines(),
            (std::vector<std::string>{"WARN " + T +
                                      "file-server: no bindable LAN IPv4 to advertise for the direct TCP path"}));
}

// The real sources in a namespace with one 10.x address (default route through it), a
// link-local one and loopback: the 10.x address once, nothing else.
TEST(OfferAddresses, InANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "setup failed";
    if (::unshare(CLONE_NEWNET) == 0 &&
        std::system("ip link set lo up && ip link add vft0 type veth peer name vft1 && "
                    "ip addr add 10.77.0.5/24 dev vft0 && ip addr add 169.254.7.7/16 dev vft0 && "
                    "ip link set vft0 up && ip link set vft1 up && ip route add default via 10.77.0.1 dev vft0") == 0) {
      out.clear();
      for (const auto& a : advertised_addresses()) out += a + ";";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, "10.77.0.5;");
}

// ---- The running server ----

class FileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 3});
    files = std::make_shared<file_transfer::ConsoleFiles>([]() -> std::optional<uid_t> {
      const long u = console_uid.load();
      if (u < 0) return std::nullopt;
      return static_cast<uid_t>(u);
    });
    start(rt->executor(), files);
  }
  static void TearDownTestSuite() {
    delete rt;
    rt = nullptr;
  }
  void SetUp() override {
    console_uid = static_cast<long>(::geteuid());
    auto ep = advertised_endpoint();
    ASSERT_TRUE(ep);
    port = std::to_string(ep->port);
    token = ep->token;
  }

  static std::unique_ptr<test_support::ChildProcess> client(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", VELMORA_TCP_CLIENT};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test_support::ChildProcess>(argv);
  }
  static std::string run(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
    auto c = client(std::move(args));
    auto line = c->read_line(limit);
    return line.value_or("no output");
  }
  static std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  }
  static std::string be16(std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

  static inline runtime::Runtime* rt = nullptr;
  static inline file_transfer::SharedConsoleFiles files;
  static inline std::atomic<long> console_uid{0};
  std::string port;
  std::string token;
};

TEST_F(FileServerTest, HandshakeRefusalsAndSilence) {
  logging::ScopedCapture capture{"info"};
  auto silent = client({"raw", port, ""});
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, token);
  EXPECT_EQ(run({"raw", port, hex(upper + "\x02" + be16(2) + "/x")}).substr(0, 13), "closed got=0 ");
  EXPECT_EQ(run({"raw", port, hex(token + "\x02" + be16(0))}).substr(0, 13), "closed got=0 ");
  EXPECT_EQ(run({"raw", port, hex(token + "\x02" + be16(4097))}).substr(0, 13), "closed got=0 ");
  // Kinds 0 and 4: the path is read, no size, closed without a word.
  EXPECT_EQ(run({"raw", port, hex(token + std::string(1, '\0') + be16(2) + "/x")}).substr(0, 13), "closed got=0 ");
  EXPECT_EQ(run({"raw", port, hex(token + "\x04" + be16(2) + "/x")}).substr(0, 13), "closed got=0 ");
  // A download with a parent component or a relative path: closed, no reply, no log.
  EXPECT_EQ(run({"download", port, token, "/tmp/../etc/passwd", "/dev/null"}).substr(0, 14), "len=-1 got=0 s");
  EXPECT_EQ(run({"download", port, token, "etc/passwd", "/dev/null"}).substr(0, 14), "len=-1 got=0 s");
  auto done = silent->read_line(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->substr(0, 13), "closed got=0 ");
  const double after = std::stod(done->substr(done->find("after=") + 6));
  EXPECT_GE(after, 1.5);  // the capability is due within 2 s
  EXPECT_LT(after, 4.5);

  auto lines = capture.short_lines();
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    auto at = l.find(" error: ");
    if (l.rfind("WARN " + T + "file-server: conn 127.0.0.1:", 0) == 0 && at != std::string::npos)
      errors.push_back(l.substr(at + 8));
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"handshake timed out", "invalid path length", "invalid path length",
                                              "invalid transfer capability"}));
}

// The places are for connections that presented the capability: with 16 such uploads running,
// the 17th is closed as soon as its capability is read.
TEST_F(FileServerTest, SeventeenthConnectionIsClosedAtOnce) {
  logging::ScopedCapture capture{"info"};
  test_support::TempDir dir;
  test_support::ScopedEnv tmpdir("TMPDIR", dir.path.string());
  auto holder = client({"hold", port, "16", token, dir.path.string()});
  ASSERT_EQ(holder->read_line(10s), "ready");
  auto started = [&] {
    int n = 0;
    for (const auto& l : capture.short_lines()) n += l.rfind("INFO " + T + "file-server: upload start 'hold", 0) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return started() == 16; }, 10s));
  const std::string r = run({"raw", port, hex(token)});
  EXPECT_EQ(r.substr(0, 13), "closed got=0 ");
  EXPECT_LT(std::stod(r.substr(r.find("after=") + 6)), 2.0);
  EXPECT_TRUE(any_line_starts(capture.short_lines(),
                              "WARN " + T + "file-server: connection cap reached; rejecting 127.0.0.1:"));
  holder->stop();
  // The places come back, every one (the server outlives this test): each upload ends, and a
  // connection is served again (its handshake read and refused).
  ASSERT_TRUE(eventually(
      [&] {
        int n = 0;
        for (const auto& l : capture.short_lines())
          n += l.find("file-server: upload INCOMPLETE 'hold") != std::string::npos;
        return n == 16;
      },
      10s));
  ASSERT_TRUE(eventually(
      [&] {
        capture.sink().clear();
        (void)run({"raw", port, hex(std::string(32, 'z'))});
        return any_line_starts(capture.short_lines(), "WARN " + T + "file-server: conn 127.0.0.1:");
      },
      10s, 100ms));
}

// Found by attack: 16 idle connections used to take every place and turn away the viewer
// holding the real capability. Idle ones hold none now.
TEST_F(FileServerTest, IdleConnectionsHoldNoPlace) {
  logging::ScopedCapture capture{"info"};
  test_support::TempDir dir;
  auto idle = client({"hold", port, "24"});  // more than the 16 places, within one address's waiting share
  ASSERT_EQ(idle->read_line(10s), "ready");
  write_file(dir.path / "src", "payload");
  EXPECT_EQ(run({"upload", port, token, "3", (dir.path / "out.bin").string(), (dir.path / "src").string()}),
            "status=0");
  EXPECT_EQ(read_file(dir.path / "out.bin"), "payload");
  EXPECT_FALSE(any_line_starts(capture.short_lines(), "WARN " + T + "file-server: connection cap reached"));
  idle->stop();
}

// A connection from `source` (an address of the loopback network) that sends nothing.
int idle_from(const std::string& source, const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
  return fd;
}
// Which of them the server has closed (they never send, so anything to read is the end).
std::vector<std::size_t> closed_of(const std::vector<int>& fds) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) out.push_back(i);
  }
  return out;
}
struct IdleGroup {
  std::string source;
  int count;
};
std::vector<int> open_idle(const std::vector<IdleGroup>& groups, const std::string& port) {
  std::vector<int> fds;
  for (const auto& g : groups)
    for (int i = 0; i < g.count; ++i) fds.push_back(idle_from(g.source, port));
  return fds;
}
void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

TEST(SourceNetwork, IPv4By24AndIPv6By64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.7.200", "192.168.7.0/24"},
      {"10.0.0.1", "10.0.0.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
  };
  for (const auto& [address, network] : cases)
    EXPECT_EQ(source_network(boost::asio::ip::make_address(address)), network) << address;
}

// Found by attack: 288 idle connections from 9 addresses used to fill every waiting place and
// turn away a viewer holding the real capability. A network holds at most 64 of them, a newcomer
// takes the place of the oldest, and the capability is due within 2 s.
TEST_F(FileServerTest, IdleConnectionsFromNineAddressesLeaveRoomForTheViewer) {
  logging::ScopedCapture capture{"info"};
  base::PausedClock clock;
  test_support::TempDir dir;
  std::vector<IdleGroup> groups;
  for (int i = 2; i <= 10; ++i) groups.push_back({"127.0.0." + std::to_string(i), 32});
  auto idle = open_idle(groups, port);
  ASSERT_TRUE(eventually([&] { return pending_handshakes() == kPendingPerNetworkCap; }));
  write_file(dir.path / "src", "payload");
  EXPECT_EQ(run({"upload", port, token, "3", (dir.path / "out.bin").string(), (dir.path / "src").string()}),
            "status=0");
  EXPECT_EQ(read_file(dir.path / "out.bin"), "payload");
  // The viewer's connection took the place of the oldest of its network; the newest 63 wait.
  std::vector<std::size_t> expected(idle.size() - 63);
  std::iota(expected.begin(), expected.end(), 0);
  ASSERT_TRUE(eventually([&] { return closed_of(idle) == expected; })) << closed_of(idle).size();
  EXPECT_TRUE(any_line_starts(capture.short_lines(), "WARN " + T + "file-server: conn 127.0.0.2:"));
  EXPECT_FALSE(any_line_starts(capture.short_lines(), "WARN " + T + "file-server: connection cap reached"));
  runtime::testing::settle(*rt);
  runtime::testing::advance(*rt, kCapabilityDeadline - 1ms);
  EXPECT_EQ(closed_of(idle).size(), expected.size());
  runtime::testing::advance(*rt, 1ms);
  ASSERT_TRUE(eventually([&] { return closed_of(idle).size() == idle.size(); }));
  ASSERT_TRUE(eventually([&] { return pending_handshakes() == 0; }));
  close_all(idle);
}

// Which waiting connection a newcomer displaces: the oldest of its address, else of its network,
// else of all.
TEST_F(FileServerTest, ANewcomerTakesThePlaceOfTheOldestWaiting) {
  base::PausedClock clock;
  const std::vector<IdleGroup> full_pool = {{"127.0.1.1", 32}, {"127.0.1.2", 32}, {"127.0.2.1", 32}, {"127.0.2.2", 32},
                                            {"127.0.3.1", 32}, {"127.0.3.2", 32}, {"127.0.4.1", 32}, {"127.0.4.2", 32}};
  auto with = [](std::vector<IdleGroup> groups, IdleGroup last) {
    groups.push_back(std::move(last));
    return groups;
  };
  struct Case {
    const char* name;
    std::vector<IdleGroup> groups;
    std::size_t waiting;
    std::vector<std::size_t> closed;
  } cases[] = {
      {"an address holds 32", {{"127.0.0.2", 33}}, 32, {0}},
      {"a network holds 64", {{"127.0.0.2", 32}, {"127.0.0.3", 32}, {"127.0.0.4", 1}}, 64, {0}},
      {"a full pool gives up its oldest", with(full_pool, {"127.0.5.1", 1}), kPendingHandshakeCap, {0}},
      {"a full address in a full pool gives up its own oldest",
       with(full_pool, {"127.0.4.2", 1}),
       kPendingHandshakeCap,
       {224}},
      {"a full network in a full pool gives up its own oldest",
       with(full_pool, {"127.0.4.3", 1}),
       kPendingHandshakeCap,
       {192}},
  };
  for (const auto& c : cases) {
    auto fds = open_idle(c.groups, port);
    EXPECT_TRUE(eventually([&] { return pending_handshakes() == c.waiting; }))
        << c.name << ": " << pending_handshakes();
    EXPECT_TRUE(eventually([&] { return closed_of(fds) == c.closed; })) << c.name;
    runtime::testing::settle(*rt);
    EXPECT_EQ(closed_of(fds), c.closed) << c.name;
    close_all(fds);
    ASSERT_TRUE(eventually([&] { return pending_handshakes() == 0; })) << c.name;
  }
}

TEST_F(FileServerTest, DownloadArrivesWholeWithoutReset) {
  test_support::TempDir dir;
  const std::string content = pattern(20u << 20);
  write_file(dir.path / "big.bin", content);
  const auto out = dir.path / "out.bin";
  EXPECT_EQ(run({"download", port, token, (dir.path / "big.bin").string(), out.string()}, 60s),
            fmt::format("len={} got={} sha={} reset=0", content.size(), content.size(), sha256_hex(content)));
  // A folder, a missing file and an empty file all get a length of 0.
  std::filesystem::create_directory(dir.path / "d");
  write_file(dir.path / "empty", "");
  const std::string zero = "len=0 got=0 sha=" + sha256_hex("") + " reset=0";
  EXPECT_EQ(run({"download", port, token, (dir.path / "d").string(), out.string()}), zero);
  EXPECT_EQ(run({"download", port, token, (dir.path / "missing").string(), out.string()}), zero);
  EXPECT_EQ(run({"download", port, token, (dir.path / "empty").string(), out.string()}), zero);
}

TEST_F(FileServerTest, ConsoleUserRightsOnTheDirectPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  test_support::TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_file(dir.path / "secret", "s");
  ::chmod((dir.path / "secret").c_str(), 0600);
  console_uid = 65534;
  const std::string zero = "len=0 got=0 sha=" + sha256_hex("") + " reset=0";
  EXPECT_EQ(run({"download", port, token, (dir.path / "secret").string(), "/dev/null"}), zero);
  console_uid = -1;  // nobody at the console: nothing is served
  write_file(dir.path / "open", "o");
  ::chmod((dir.path / "open").c_str(), 0644);
  EXPECT_EQ(run({"download", port, token, (dir.path / "open").string(), "/dev/null"}), zero);
}

TEST_F(FileServerTest, PathUploadMakesFoldersAndReplaces) {
  test_support::TempDir dir;
  const std::string content = pattern(1500000);
  write_file(dir.path / "src.bin", content);
  const auto target = dir.path / "a" / "b" / "c.bin";
  EXPECT_EQ(run({"upload", port, token, "3", target.string(), (dir.path / "src.bin").string()}), "status=0");
  EXPECT_EQ(read_file(target), content);
  write_file(dir.path / "small", "new");
  EXPECT_EQ(run({"upload", port, token, "3", target.string(), (dir.path / "small").string()}), "status=0");
  EXPECT_EQ(read_file(target), "new");
  // A kind 1 name of two parts is closed without a status.
  EXPECT_EQ(run({"upload", port, token, "1", "a/b.txt", (dir.path / "small").string()}), "status=none");
}

TEST_F(FileServerTest, DesktopUploadForTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
  file_transfer::testing::ScratchUser user;
  if (!user.ok()) GTEST_SKIP() << "useradd unavailable";
  auto who = user.identity();
  ASSERT_TRUE(who.ok());
  console_uid = static_cast<long>(who->uid);
  test_support::TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_file(dir.path / "n.txt", "desk");
  ::chmod((dir.path / "n.txt").c_str(), 0644);
  EXPECT_EQ(run({"upload", port, token, "1", "n.txt", (dir.path / "n.txt").string()}), "status=0");
  const auto target = who->home / "Desktop" / "n.txt";
  EXPECT_EQ(read_file(target), "desk");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, who->uid);
}

TEST_F(FileServerTest, OfferCarriesTheEndpointAndRenewalRefusesTheOldToken) {
  auto offer = build_tcp_transfer_info();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find(",\"file_peer_connection_id\":\"file\",\"file_peer_data_channel\":\"file-bulk\","
                        "\"file_peer_supported\":true,\"max_transfer_bytes\":17592186044416,\"port\":" +
                        port + ",\"token\":\"" + token + "\",\"type\":\"tcp_transfer_info\"}"),
            std::string::npos)
      << *offer;
  EXPECT_EQ(offer->rfind("{\"addresses\":[", 0), 0u);
  renew_capability();
  auto fresh = advertised_endpoint();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->token, token);
  EXPECT_EQ(std::to_string(fresh->port), port);
  test_support::TempDir dir;
  write_file(dir.path / "f", "x");
  EXPECT_EQ(run({"download", port, token, (dir.path / "f").string(), "/dev/null"}).substr(0, 6), "len=-1");
  EXPECT_EQ(run({"download", port, fresh->token, (dir.path / "f").string(), "/dev/null"}).substr(0, 5), "len=1");
}

TEST_F(FileServerTest, StalledUploadEndsAfter120s) {
  logging::ScopedCapture capture{"info"};
  test_support::TempDir tmp;
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  write_file(tmp.path / "src", pattern(1000));
  base::PausedClock clock;
  auto c =
      client({"upload", port, token, "3", (tmp.path / "out" / "x.bin").string(), (tmp.path / "src").string(), "10"});
  ASSERT_EQ(c->read_line(10s), "sent");
  ASSERT_TRUE(eventually(
      [&] { return any_line_starts(capture.short_lines(), "INFO " + T + "file-server: upload start 'x.bin'"); }));
  // The file is created and the first bytes written on real threads; the stall clock starts with
  // the read that follows them, so wait until that read's deadline is set.
  ASSERT_TRUE(eventually([&] {
    runtime::testing::settle(*rt);
    auto next = runtime::detail::next_deadline(rt->executor());
    return next && *next - runtime::Clock::now() >= 119s;
  }));
  runtime::testing::advance(*rt, 119s);
  EXPECT_FALSE(any_line_starts(capture.short_lines(), "WARN " + T + "file-server: conn"));
  runtime::testing::advance(*rt, 2s);
  ASSERT_TRUE(eventually([&] {
    auto l = capture.short_lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) {
      return s.rfind("WARN " + T + "file-server: conn 127.0.0.1:", 0) == 0 && s.ends_with(" error: upload stalled");
    });
  }));
  // The staged file goes with the connection, and nothing reached the target.
  EXPECT_TRUE(eventually([&] { return staged_files(tmp.path) == 0; }));
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "out" / "x.bin"));
  runtime::testing::advance(*rt, 6s);  // the drain's time
}

// An upload that ends early, by a close or a reset, leaves no staged file behind.
TEST_F(FileServerTest, UploadsCutShortLeaveNoStagedFile) {
  logging::ScopedCapture capture{"info"};
  test_support::TempDir tmp;
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path.string());
  write_file(tmp.path / "src", pattern(300000));
  for (std::string how : {"close", "reset"}) {
    capture.sink().clear();
    std::vector<std::string> args{
        "upload", port, token, "3", (tmp.path / "out" / "x.bin").string(), (tmp.path / "src").string(), "150000"};
    if (how == "reset") args.push_back("reset");
    auto c = client(args);
    ASSERT_EQ(c->read_line(10s), how == "reset" ? "reset" : "sent") << how;
    ASSERT_TRUE(eventually(
        [&] { return any_line_starts(capture.short_lines(), "INFO " + T + "file-server: upload start 'x.bin'"); }));
    c->stop();  // the close case closes once its stdin does
    auto ended = [&] {
      const auto l = capture.short_lines();
      return any_line_starts(l, "ERROR " + T + "file-server: upload INCOMPLETE 'x.bin'") ||
             any_line_starts(l, "WARN " + T + "file-server: conn ");  // a peer reset early is "unknown"
    };
    ASSERT_TRUE(eventually(ended)) << how << "\n" << fmt::format("{}", fmt::join(capture.short_lines(), "\n"));
    EXPECT_TRUE(eventually([&] { return staged_files(tmp.path) == 0; })) << how;
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "out" / "x.bin")) << how;
  }
}

// A flush that fails is refused as on the data channels: status 1, the staged file removed and
// nothing placed. The staging folder is a file system whose blocks cannot be written back.
TEST_F(FileServerTest, FailedFlushIsRefused) {
  logging::ScopedCapture capture{"info"};
  test_support::LoopFileSystem fs({.size_mib = 64, .backing_mib = 4});
  if (!fs.error().empty()) GTEST_SKIP() << "no file system that fails its flush: " << fs.error();
  test_support::ScopedEnv tmpdir("TMPDIR", fs.path().string());
  test_support::TempDir dir;
  write_file(dir.path / "src", pattern(8u << 20));
  EXPECT_EQ(run({"upload", port, token, "3", (dir.path / "x.bin").string(), (dir.path / "src").string()}, 60s),
            "status=1");
  EXPECT_TRUE(any_line_starts(capture.short_lines(), "ERROR " + T + "file-server: upload flush failed 'x.bin': "));
  EXPECT_FALSE(any_line_starts(capture.short_lines(), "INFO " + T + "file-server: upload complete"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "x.bin"));
  EXPECT_EQ(staged_files(fs.path()), 0u);
}

}  // namespace
}  // namespace file_server
