#include "platform/processes.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "platform/child.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"
#include "built_paths.h"

namespace fs = std::filesystem;
using platform::ProcessInfo;
using platform::ProcProcesses;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

using test_support::eventually;

bool ended_or_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// No signal has reached `pid`: none is pending and it is not on its way out. kill(2) queues a
// signal before it returns, so this holds at once for a process that was spared, with no wait.
bool untouched(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool pending = false, seen = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      seen = true;
      pending |= std::stoull(line.substr(7), nullptr, 16) != 0;
    }
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (!seen || close == std::string::npos) return false;
  // After ") " come the state, ppid, pgrp, session, tty, tpgid and the flags word.
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  long skip = 0;
  unsigned long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return !pending && state != "Z" && state != "X" && !(flags & kExiting);
}

// Children the test starts, killed and reaped when it ends whatever happened.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Starts `program` with `args`, as `uid` when given (needs root).
  pid_t start(const fs::path& program, std::vector<std::string> args = {}, std::optional<uid_t> uid = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    pids.push_back(pid);
    return pid;
  }
  // The end of a child of ours; nullopt while it runs.
  std::optional<int> ended(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    std::erase(pids, pid);
    return status;
  }
};

struct Processes : ::testing::Test {
  test_support::TempDir tmp{"velmora-proc-test"};
  fs::path dir;
  fs::path client;
  ProcProcesses table;
  Children children;

  void SetUp() override {
    dir = tmp.path;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // another uid must be able to run the copy
    client = dir / "velmora_remote";
    fs::copy_file(VELMORA_SLEEPER_CHILD, client);
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  }

  // Among this test's own children: a real client of the same user may run beside the tests.
  std::vector<pid_t> found(uid_t uid) {
    std::vector<pid_t> out;
    for (auto& p : table.find("velmora_remote", uid))
      if (p.ppid == ::getpid()) out.push_back(p.pid);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until `pid` runs the copy (after its exec), and returns its entry.
  ProcessInfo running(pid_t pid, uid_t uid) {
    ProcessInfo info;
    EXPECT_TRUE(eventually([&] {
      for (auto& p : table.find("velmora_remote", uid))
        if (p.pid == pid) return info = p, true;
      return false;
    })) << "PID "
        << pid << " never ran the client copy";
    return info;
  }
};

// A child started with start_child ends with its parent however the parent ends (SIGKILL
// here); one started not to end with it is left alone.
TEST(ChildStart, EndsWithItsParentUnlessToldToStay) {
  for (bool stays : {false, true}) {
    SCOPED_TRACE(stays ? "told to stay" : "ends with its parent");
    std::vector<std::string> argv{VELMORA_STARTER_CHILD};
    if (stays) argv.push_back("--keep");
    argv.insert(argv.end(), {"/bin/sleep", "600"});
    test_support::ChildProcess parent(argv, {.pipe_stdin = false});
    ASSERT_TRUE(parent.started());
    auto line = parent.read_line();
    ASSERT_TRUE(line && !line->empty() && std::isdigit(static_cast<unsigned char>((*line)[0]))) << line.value_or("");
    auto child = platform::Process::open(static_cast<std::uint32_t>(std::stoul(*line)));
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
    ASSERT_TRUE(parent.wait(5s));
    if (stays) {
      EXPECT_TRUE(untouched(static_cast<pid_t>(child->pid())));
      EXPECT_TRUE(child->terminate());
    } else {
      EXPECT_TRUE(child->wait_for_exit(5s)) << "the child outlived its killed parent";
    }
  }
}

// The kernel's parent-death signal follows the thread that forked: a child started from a
// short-lived thread must not end with that thread.
TEST(ChildStart, OutlivesTheThreadThatAskedForIt) {
  base::Result<platform::Process> child = base::Err("not started");
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    child = platform::start_child({.argv = {"/bin/sleep", "600"}});
  }).join();
  ASSERT_TRUE(child) << child.error();
  // Gone from the task list once its exit, and any signal that sends, is over.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));
  EXPECT_TRUE(untouched(static_cast<pid_t>(child->pid())));
  EXPECT_TRUE(child->terminate());
  EXPECT_TRUE(child->wait_for_exit(5s));
}

// A child let go, killed or still running, is reaped once it ends: none is left a zombie under
// a parent that lives on (a host ends a helper per session).
TEST(ChildStart, AChildLetGoIsReapedOnceItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool killed;
  };
  const Case cases[] = {
      {"killed and dropped at once", {"/bin/sleep", "600"}, true},
      {"dropped while it runs, ending later", {"/bin/sleep", "0.3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = platform::start_child({.argv = c.argv});
    ASSERT_TRUE(child) << child.error();
    const auto pid = static_cast<pid_t>(child->pid());
    if (c.killed) {
      EXPECT_TRUE(child->terminate());
    }
    { platform::Process dropped = std::move(*child); }
    // Reaped: its /proc entry goes; a zombie keeps one, in state Z.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s)) << "pid " << pid;
    EXPECT_TRUE(eventually([] { return platform::children_left_to_reap() == 0; }, 5s));
  }
}

// Only what the child is given reaches it: standard streams on /dev/null, no descriptor of ours,
// a session of its own, the environment given; and a program that cannot run fails the start.
TEST(ChildStart, TakesOnlyWhatItIsGivenAndReportsAFailedExec) {
  test_support::TempDir tmp{"velmora-child-start"};
  const auto out = tmp.path / "seen";
  base::UniqueFd ours(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(ours);
  auto child = platform::start_child(
      {.argv = {"/bin/sh", "-c",
                "{ ls /proc/self/fd | tr '\\n' ' '; echo; readlink /proc/self/fd/0 /proc/self/fd/2; "
                "[ \"$(ps -o sid= $$)\" -eq $$ ] && echo own-session; env; } > " +
                    out.string()},
       .env = {"ONLY=this"}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_for_exit(10s));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 0-2 (1 redirected to the file) and ls's own listing descriptor.
  EXPECT_THAT(text, testing::StartsWith("0 1 2 3 \n/dev/null\n/dev/null\n"));
  EXPECT_THAT(text, HasSubstr("own-session"));
  EXPECT_THAT(text, HasSubstr("ONLY=this"));
  EXPECT_THAT(text, testing::Not(HasSubstr("PATH=/usr")));

  auto missing = platform::start_child({.argv = {"/nonexistent/velmora-helper"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace

TEST_F(Processes, OnlyTheUsersClientIsFoundAndKilled) {
  const uid_t me = ::getuid();
  const pid_t mine = children.start(client);
  // The same program under another name, and another program, are not the client.
  fs::copy_file(client, dir / "velmora_remote_helper");
  const pid_t other_name = children.start(dir / "velmora_remote_helper");
  const pid_t sleeper = children.start("/bin/sleep", {"600"});
  std::optional<pid_t> foreign;
  if (me == 0) foreign = children.start(client, {}, kNobody);

  const ProcessInfo info = running(mine, me);
  EXPECT_EQ(info.exe_name, "velmora_remote");
  EXPECT_EQ(info.comm, "velmora_remote");
  EXPECT_EQ(info.uid, me);
  EXPECT_EQ(info.ppid, ::getpid());
  EXPECT_GT(info.start_time, 0u);
  if (foreign) {
    (void)running(*foreign, kNobody);
    EXPECT_EQ(found(kNobody), std::vector<pid_t>{*foreign});
  }
  EXPECT_EQ(found(me), std::vector<pid_t>{mine});

  ASSERT_TRUE(table.kill(info)) << "kill failed";
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = children.ended(mine)).has_value(); }));
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // Everything else was spared.
  EXPECT_TRUE(untouched(other_name));
  EXPECT_TRUE(untouched(sleeper));
  EXPECT_FALSE(children.ended(other_name));
  EXPECT_FALSE(children.ended(sleeper));
  if (foreign) {
    EXPECT_TRUE(untouched(*foreign));
    EXPECT_FALSE(children.ended(*foreign));
    EXPECT_EQ(found(kNobody), std::vector<pid_t>{*foreign});
  }
  EXPECT_TRUE(found(me).empty());
}

TEST_F(Processes, ChildrenOfTheClientAreFoundByParentAndUid) {
  const uid_t me = ::getuid();
  const pid_t parent = children.start(client, {"--with-child"});
  const ProcessInfo info = running(parent, me);
  std::vector<ProcessInfo> kids;
  ASSERT_TRUE(eventually([&] {
    kids = table.children_of(info);
    return kids.size() == 1 && kids[0].exe_name == "sleep";
  }));
  EXPECT_EQ(kids[0].ppid, parent);
  EXPECT_EQ(kids[0].uid, me);
  // A client of another uid has no children of ours.
  ProcessInfo other = info;
  other.uid = me + 1;
  EXPECT_TRUE(table.children_of(other).empty());

  const pid_t kid = kids[0].pid;
  ASSERT_TRUE(table.kill(kids[0]));
  // Not our child: it has ended once it is a zombie its parent does not reap, or gone.
  EXPECT_TRUE(eventually([&] { return ended_or_zombie(kid); }));
  ASSERT_TRUE(table.kill(info));
  EXPECT_TRUE(eventually([&] { return children.ended(parent).has_value(); }));
}

TEST_F(Processes, AnIdentityThatNoLongerHoldsIsNeverSignalled) {
  const uid_t me = ::getuid();
  const pid_t pid = children.start(client);
  const ProcessInfo info = running(pid, me);

  // The same number with another start time, uid or program is another process.
  for (auto change : std::vector<std::function<void(ProcessInfo&)>>{
           [](ProcessInfo& p) { p.start_time += 1; },
           [](ProcessInfo& p) { p.uid += 1; },
           [](ProcessInfo& p) { p.exe_name = "other"; },
       }) {
    ProcessInfo stale = info;
    change(stale);
    auto st = table.kill(stale);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "PID " + std::to_string(pid) + " no longer names the process found");
  }
  EXPECT_TRUE(untouched(pid)) << "a stale identity was signalled";
  EXPECT_FALSE(children.ended(pid));

  ASSERT_TRUE(table.kill(info));
  ASSERT_TRUE(eventually([&] { return children.ended(pid).has_value(); }));
  // Reaped: the number names nothing now.
  EXPECT_THAT(table.kill(info).error(), HasSubstr("(os error 3)"));
  ProcessInfo none;
  EXPECT_FALSE(table.kill(none));
}

TEST(ProcessInfoParsing, NamesWithSpacesAndParenthesesAndBrokenEntries) {
  test_support::TempDir tmp{"velmora-proc-root"};
  const fs::path& root = tmp.path;
  auto entry = [&](pid_t pid, const std::string& stat, const std::string& status) {
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) / "stat") << stat;
    std::ofstream(root / std::to_string(pid) / "status") << status;
  };
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 987654 0 0\n";
  const std::string uid1000 = "Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n";
  entry(10, "10 (velmora_remote) S 1" + tail, uid1000);
  entry(11, "11 (a) S 2 (b) S 77" + tail, uid1000);  // a name that looks like more fields
  entry(12, "12 (velmora_remote) S 1" + tail, "Name:\tx\nUid:\t0\t1000\t1000\t1000\n");
  entry(13, "13 (velmora_remote) S 1 2 3\n", uid1000);        // cut short
  entry(14, "14 (velmora_remote) S 1" + tail, "Name:\tx\n");  // no uid
  fs::create_directories(root / "self");                      // not a process number

  auto a = platform::read_process_info(root, 11);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->comm, "a) S 2 (b");
  EXPECT_EQ(a->ppid, 77);
  EXPECT_EQ(a->start_time, 987654u);
  EXPECT_EQ(a->uid, 1000u);
  EXPECT_EQ(a->exe_name, "");
  EXPECT_THAT(platform::read_process_info(root, 13).error(), HasSubstr("unexpected format"));
  EXPECT_THAT(platform::read_process_info(root, 14).error(), HasSubstr("no real uid"));
  EXPECT_THAT(platform::read_process_info(root, 15).error(), HasSubstr("(os error 2)"));

  // The real uid counts, not the effective one; broken entries are skipped.
  ProcProcesses table(root);
  auto found = table.find("velmora_remote", 1000);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 10);
  EXPECT_EQ(table.find("velmora_remote", 0).size(), 1u);
  EXPECT_TRUE(table.find("", 1000).empty());
}
