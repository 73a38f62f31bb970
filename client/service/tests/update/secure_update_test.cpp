#include "update/secure_update.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "logging/setup.h"
#include "messages/documents.h"
#include "platform/recording_runner.h"
#include "platform/processes.h"
#include "test_support.h"
#include "update/update_request.h"
#include "update_keys.h"
#include "web_testing.h"

namespace fs = std::filesystem;
using update::UpdateManifest;
using update_testing::keys;
using update_testing::sh;

namespace {

constexpr std::uint64_t kSize = 1048576;
const std::string kUrl = "https://localhost/api/download/pkg.exe";

// The update server's origin is port 443 on the pinned host: the test gets a network of its own
// with only a loopback interface, where it may listen there.
bool enter_private_network() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) ::close(s);
  return up;
}

std::string package(char first = '!', std::size_t size = kSize) {
  std::string body(size, '\0');
  std::mt19937 rng(7);
  for (auto& c : body) c = static_cast<char>(rng());
  std::memcpy(body.data(), "!<arch>\n", 8);
  body[0] = first;
  return body;
}

std::string sha256_hex(const fs::path& file) { return sh("sha256sum " + file.string() + " | cut -c1-64 | tr -d '\\n'"); }

void put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

struct SecureUpdate : ::testing::Test {
  static inline bool network = false;
  static void SetUpTestSuite() { network = enter_private_network(); }

  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path product = tmp.path / "VelmoraRemote";
  fs::path requests = product / "requests";
  update::SecureUpdatePaths paths = update::secure_update_paths(product, requests);
  fs::path srv = tmp.path / "srv";
  update::UpdateTrust trust = keys().trust("localhost");
  std::optional<web::testing::TestCa> ca;
  std::optional<test_support::ScopedEnv> cert_env;
  std::optional<web::testing::ScriptedServer> server;
  std::string routes_json;

  void SetUp() override {
    if (!network) GTEST_SKIP() << "needs root: serves the update from a network namespace of its own";
    fs::create_directories(requests);
    fs::create_directories(srv);
    ASSERT_TRUE(update::prepare_secure_update_folder(paths.folder));
    ca.emplace();
    cert_env.emplace("SSL_CERT_FILE", ca->ca_file);
    put(srv / "routes.json", "{}");
    server.emplace(std::vector<std::string>{"--cert", ca->cert_file, "--key", ca->key_file, "--port", "443",
                                            "--routes", (srv / "routes.json").string()});
    update::UPDATE_IN_PROGRESS = false;
  }
  void TearDown() override { update::UPDATE_IN_PROGRESS = false; }

  // Serves `data` at `path`; `extra` adds route members such as "chunked": true.
  void route(const std::string& path, std::string_view data, const std::string& extra = "") {
    auto file = srv / std::to_string(std::hash<std::string>{}(path));
    put(file, data);
    if (!routes_json.empty()) routes_json += ",";
    routes_json += "\"" + path + "\": {\"file\": \"" + file.string() + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
    put(srv / "routes.json", "{" + routes_json + "}");
  }
  void clear_routes() {
    routes_json.clear();
    put(srv / "routes.json", "{}");
  }
  UpdateManifest offer(const std::string& body, const std::string& version = "2.0.0", const std::string& url = kUrl) {
    put(srv / "digest-input", body);
    UpdateManifest m{version, url, kSize, sha256_hex(srv / "digest-input"), ""};
    m.signature = keys().sign(update::signed_update_message(m));
    return m;
  }
  // The manifest for `m` and the package `body`, served as the route options say.
  void serve(const UpdateManifest& m, std::string_view body, const std::string& package_opts = "",
             const std::string& manifest_opts = "") {
    clear_routes();
    route("/api/download/windows.manifest.json", messages::encode_update_manifest(m), manifest_opts);
    route("/api/download/pkg.exe", body, package_opts);
  }
  std::string download() {
    boost::asio::io_context io(1);
    std::string out = "not run";
    boost::asio::co_spawn(io, update::download_signed_update(paths.folder, paths.partial, trust),
                          [&](std::exception_ptr, base::Status st) { out = st ? "ok" : st.error(); });
    io.run();
    return out;
  }
  bool package_requested() {
    for (auto& r : server->requests())
      if (r.find("/api/download/pkg.exe") != std::string::npos) return true;
    return false;
  }
  std::string highest() { return test_support::read_file(paths.folder / "highest.version"); }
};

TEST_F(SecureUpdate, ManifestIsBoundedBeforeAndWhileItsBodyIsRead) {
  const std::string body = package();
  const auto m = offer(body);
  const std::string json = messages::encode_update_manifest(m);
  auto padded = [&](std::size_t n) { return "{" + std::string(n - json.size(), ' ') + json.substr(1); };
  const std::string limit = "update manifest exceeds the response limit";
  struct Case {
    std::string manifest, opts, want;
  } cases[] = {
      {json, "\"length\": 65537", limit},          // refused on its declared length alone
      {padded(65537), "\"chunked\": true", limit},  // refused when the crossing chunk arrives
      {padded(65536), "\"chunked\": true", "ok"},
      {padded(65536), "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts + " " + std::to_string(c.manifest.size()));
    clear_routes();
    route("/api/download/windows.manifest.json", c.manifest, c.opts);
    route("/api/download/pkg.exe", body);
    fs::remove(paths.partial);
    fs::remove(paths.folder / "highest.version");
    EXPECT_EQ(download(), c.want);
    EXPECT_EQ(package_requested(), c.want == "ok");
  }
}

TEST_F(SecureUpdate, PackageChecks) {
  const std::string good = package();
  std::string bad_magic = package('M');
  bad_magic[1] = 'Z';
  struct Case {
    const char* name;
    std::string served;      // the package body
    std::string signed_for;  // the body the manifest's digest is of
    std::string opts;
    std::string version;
    std::string want;
    bool raised;
  } cases[] = {
      {"chunked, exact size", good, good, "\"chunked\": true", "2.0.0", "ok", true},
      {"declared length", good, good, "", "2.0.0", "ok", true},
      {"one byte more", good + "x", good, "\"chunked\": true", "2.0.0", "downloaded update exceeds signed size", false},
      {"one byte less", good.substr(1), good, "\"chunked\": true", "2.0.0",
       "downloaded update size does not match signed manifest", false},
      {"wrong declared length", good, good, "\"length\": 1048577", "2.0.0",
       "update Content-Length does not match signed manifest", false},
      {"other digest", good, package('!', kSize - 1) + "y", "", "2.0.0",
       "downloaded update SHA-256 does not match signed manifest", false},
      {"not a package", bad_magic, bad_magic, "", "2.0.0", "downloaded update is not a Debian package", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths.partial);
    put(paths.folder / "highest.version", "1.0.0");
    serve(offer(c.signed_for, c.version), c.served, c.opts);
    EXPECT_EQ(download(), c.want);
    EXPECT_EQ(highest(), c.raised ? "2.0.0" : "1.0.0");
    if (c.want == "ok") {
      EXPECT_EQ(test_support::read_file(paths.partial), c.served);
    }
  }

  // The signed URL may carry a fragment; it is not sent.
  fs::remove(paths.partial);
  serve(offer(good, "2.0.1", kUrl + "#part"), good);
  EXPECT_EQ(download(), "ok");
  EXPECT_EQ(highest(), "2.0.1");

  // A downgrade and a missing manifest stop before the package is asked for.
  put(paths.folder / "highest.version", "3.0.0");
  fs::remove(paths.partial);
  serve(offer(good), good);
  server.emplace(std::vector<std::string>{"--cert", ca->cert_file, "--key", ca->key_file, "--port", "443",
                                          "--routes", (srv / "routes.json").string()});
  EXPECT_EQ(download(), "signed update is older than the highest accepted release");
  serve(offer(good), good, "", "\"status\": 404");
  EXPECT_EQ(download(), "HTTP 404 Not Found");
  EXPECT_FALSE(package_requested());
  EXPECT_EQ(highest(), "3.0.0");
}

// A process table of made-up entries that records what it is asked to end.
struct FakeProcesses final : platform::Processes {
  std::vector<platform::ProcessInfo> table;
  std::vector<std::pair<std::string, uid_t>> finds;
  std::vector<pid_t> killed;
  std::set<pid_t> gone;  // ended or recycled since they were listed

  std::vector<platform::ProcessInfo> find(std::string_view name, uid_t uid) override {
    finds.emplace_back(name, uid);
    std::vector<platform::ProcessInfo> out;
    for (auto& p : table)
      if (p.uid == uid && p.exe_name == name) out.push_back(p);
    return out;
  }
  std::vector<platform::ProcessInfo> children_of(const platform::ProcessInfo& parent) override {
    std::vector<platform::ProcessInfo> out;
    for (auto& p : table)
      if (p.ppid == parent.pid && p.uid == parent.uid) out.push_back(p);
    return out;
  }
  base::Status kill(const platform::ProcessInfo& p) override {
    if (gone.count(p.pid)) return base::Err("PID " + std::to_string(p.pid) + " no longer names the process found");
    killed.push_back(p.pid);
    return base::ok();
  }
  void add(pid_t pid, pid_t ppid, uid_t uid, const char* exe) { table.push_back({pid, ppid, uid, exe, exe, 100}); }
};

constexpr uid_t kSessionUser = 1000;

struct Run : SecureUpdate {
  platform::RecordingRunner runner;
  FakeProcesses processes;
  std::optional<uid_t> session_user = kSessionUser;
  int relaunches = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  update::SecureUpdateDeps deps() {
    update::SecureUpdateDeps d;
    d.runner = &runner;
    d.trust = &trust;
    d.relaunch_viewer = [this] { return ++relaunches, false; };
    d.sleep = [this](std::chrono::milliseconds t) { sleeps.push_back(t); };
    d.processes = &processes;
    d.session_uid = [this] { return session_user; };
    return d;
  }
  void run() {
    update::UPDATE_IN_PROGRESS = true;
    update::run_secure_update(product, requests, deps());
    EXPECT_FALSE(update::UPDATE_IN_PROGRESS.load());  // the next request is answered
  }
  std::vector<std::string> dpkg() {
    return {"/usr/bin/systemd-run", "--unit=velmora-remote-update", "--collect", "--quiet", "--",
            "/usr/bin/dpkg", "--force-confdef", "--force-confold", "-i", paths.installer.string()};
  }
};

TEST_F(Run, InstallsTheVerifiedPackageAfterClosingTheSessionUsersClient) {
  const std::string body = package();
  put(paths.installer, "an earlier package");
  put(paths.partial, "a leftover");
  serve(offer(body), body, "\"chunked\": true");
  processes.add(4242, 1, kSessionUser, "velmora_remote");
  processes.add(4300, 4242, kSessionUser, "gst-plugin-scanner");  // started by the client
  processes.add(4250, 1, kSessionUser, "velmora_remote");
  processes.add(5000, 1, 1001, "velmora_remote");  // another user's client stays
  processes.add(5001, 5000, 1001, "sleep");
  processes.add(4400, 1, kSessionUser, "bash");
  logging::ScopedCapture cap("info");
  run();
  using V = std::vector<std::string>;
  EXPECT_EQ(runner.calls(), std::vector<V>{dpkg()});  // no pkill: nothing is ended by name alone
  EXPECT_EQ(processes.finds, (std::vector<std::pair<std::string, uid_t>>{{"velmora_remote", kSessionUser}}));
  EXPECT_EQ(processes.killed, (std::vector<pid_t>{4300, 4242, 4250}));
  EXPECT_EQ(test_support::read_file(paths.installer), body);
  EXPECT_FALSE(fs::exists(paths.partial));
  EXPECT_EQ(test_support::read_file(paths.relaunch), "1");
  EXPECT_FALSE(fs::exists(paths.failed));
  EXPECT_EQ(relaunches, 0);
  EXPECT_EQ(cap.short_lines(), (V{"INFO velmora_host: Viewer app closed for update; will relaunch after install",
                                  "INFO velmora_host: SYSTEM update installer started"}));
}

TEST_F(Run, WithoutAClientOfTheSessionUserOnlyTheInstallerStarts) {
  const std::string body = package();
  processes.add(5000, 1, 1001, "velmora_remote");
  struct Case {
    const char* what;
    std::optional<uid_t> session;
    std::size_t finds;
  } cases[] = {{"no client of the session user", kSessionUser, 1}, {"nobody logged on", std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner.clear();
    processes.finds.clear();
    session_user = c.session;
    serve(offer(body), body);
    logging::ScopedCapture cap("info");
    run();
    using V = std::vector<std::string>;
    EXPECT_EQ(runner.calls(), std::vector<V>{dpkg()});
    EXPECT_EQ(processes.finds.size(), c.finds);
    EXPECT_TRUE(processes.killed.empty());
    EXPECT_FALSE(fs::exists(paths.relaunch));
    EXPECT_EQ(cap.short_lines(), V{"INFO velmora_host: SYSTEM update installer started"});
    fs::remove(paths.folder / "highest.version");
  }
}

TEST_F(Run, AClientThatCannotBeEndedIsWarnedAndTheInstallGoesOn) {
  const std::string body = package();
  serve(offer(body), body);
  processes.add(4242, 1, kSessionUser, "velmora_remote");
  processes.add(4250, 1, kSessionUser, "velmora_remote");
  processes.gone = {4242};
  logging::ScopedCapture cap("info");
  run();
  EXPECT_EQ(processes.killed, std::vector<pid_t>{4250});
  using V = std::vector<std::string>;
  EXPECT_EQ(runner.calls(), std::vector<V>{dpkg()});
  EXPECT_EQ(cap.short_lines(),
            (V{"WARN velmora_host: Could not close viewer app PID 4242: PID 4242 no longer names the process found",
               "INFO velmora_host: Viewer app closed for update; will relaunch after install",
               "INFO velmora_host: SYSTEM update installer started"}));
}

TEST_F(Run, FailuresAreAnsweredAndTheClientRelaunched) {
  const std::string body = package();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"one byte too many", [&] { serve(offer(body), body + "x", "\"chunked\": true"); },
       "downloaded update exceeds signed size"},
      {"installer cannot start",
       [&] {
         serve(offer(body), body);
         runner.push_exit(1, "", "Failed to start transient service unit\n");
       },
       "systemd-run failed with exit code 1: Failed to start transient service unit"},
      {"a file in the folder's place",
       [&] {
         fs::remove_all(paths.folder);
         put(paths.folder, "x");
       },
       "secure update path is not a plain directory"},
      {"a link in the folder's place",
       [&] {
         fs::remove_all(paths.folder);
         fs::create_directory(tmp.path / "elsewhere");
         fs::create_directory_symlink(tmp.path / "elsewhere", paths.folder);
       },
       "secure update path is not a plain directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaunches = 0;
    sleeps.clear();
    runner.clear();
    put(paths.failed, "an older answer that is much longer than the new one, which replaces it whole");
    c.arrange();
    logging::ScopedCapture cap("info");
    run();
    EXPECT_EQ(test_support::read_file(paths.failed), "secure update failed: " + c.error);
    EXPECT_EQ(cap.short_lines(), std::vector<std::string>{"ERROR velmora_host: SYSTEM update failed: " + c.error});
    EXPECT_FALSE(fs::exists(paths.partial));
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(750)});
  }
  EXPECT_TRUE(fs::is_symlink(paths.folder));
  EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));  // nothing was written through the link
}

TEST_F(SecureUpdate, FolderOfAnotherOwnerIsReplacedByOurOwn) {
  fs::remove_all(paths.folder);
  fs::create_directory(paths.folder);
  put(paths.folder / "highest.version", "0.1");
  ASSERT_EQ(::chown(paths.folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(paths.folder.c_str(), 0777), 0);
  ASSERT_TRUE(update::prepare_secure_update_folder(paths.folder));
  struct stat st{};
  ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(paths.folder));

  ASSERT_EQ(::chmod(paths.folder.c_str(), 0755), 0);  // our own folder is kept, its mode narrowed
  put(paths.folder / "highest.version", "2.0");
  ASSERT_TRUE(update::prepare_secure_update_folder(paths.folder));
  ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(highest(), "2.0");
}

}  // namespace
