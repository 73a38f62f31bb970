#include "main_host/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "logging/setup.h"
#include "main_host/sleeper.h"
#include "platform/recording_runner.h"
#include "session_launcher/session_launcher.h"
#include "test_support.h"
#include "built_paths.h"

namespace fs = std::filesystem;
using namespace main_host;
using platform::SessionEvent;
using test_support::FakeSessions;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

const std::string kChild = VELMORA_TEST_CHILD;

struct FakeHost final : ServiceHost {
  ControlHandler handler;
  std::optional<std::string> fail_running;
  std::atomic<int> running_reports{0}, stopped_reports{0};
  base::Status register_control_handler(ControlHandler h) override {
    handler = std::move(h);
    return base::ok();
  }
  base::Status report_running() override {
    ++running_reports;
    if (fail_running) return base::Err(*fail_running);
    return base::ok();
  }
  base::Status report_stopped() override {
    ++stopped_reports;
    return base::ok();
  }
};

struct CountingExtensions final : ServiceExtensions {
  std::atomic<int> updates{0};
  std::atomic<int> relaunches{0};
  bool relaunch_result = true;
  void apply_update_request() override { ++updates; }
  bool relaunch_viewer() override {
    ++relaunches;
    return relaunch_result;
  }
};

bool eventually(const std::function<bool()>& pred) { return test_support::eventually(pred, std::chrono::seconds(10)); }

// Runs the service body on its own thread under the paused clock and steps its waits.
class Supervision : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path logs = tmp.path / "VelmoraRemote" / "logs";
  fs::path run = tmp.path / "run";
  ScopedEnv rt{"VELMORA_RUNTIME_DIR", run.string()};
  base::PausedClock clock;
  logging::ScopedCapture cap{"info"};
  FakeSessions sessions;
  platform::RecordingRunner runner;
  FakeHost host;
  std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>();
  std::shared_ptr<CountingExtensions> ext = std::make_shared<CountingExtensions>();
  ServiceDeps deps;
  std::thread loop;
  std::atomic<bool> done{false};
  base::Status result;
  int firewall_calls = 0;
  std::string stale_path;

  void SetUp() override {
    fs::create_directories(logs);
    deps.host = &host;
    deps.sessions = &sessions;
    deps.runner = &runner;
    deps.sleeper = sleeper;
    deps.poller_sleeper = std::make_shared<ClockSleeper>();
    deps.extensions = ext;
    deps.program_path = [] { return base::Result<std::string>(kChild); };
    deps.ensure_firewall = [this] { ++firewall_calls; };
    deps.terminate_stale_workers = [this](const std::string& p) { stale_path = p; };
    // The real folders: the runtime folder for markers, made ready when the service starts.
    auto real = default_service_deps(host, sessions, runner);
    deps.marker_dir = real.marker_dir;
    deps.prepare_folders = real.prepare_folders;
    deps.service_uid = ::geteuid();
  }

  void TearDown() override {
    if (loop.joinable()) stop();
  }

  void add_session(const std::string& id, bool active) {
    sessions.add(test_support::own_session(id));
    if (active) sessions.set_active(id);
  }

  void start() {
    loop = std::thread([this] {
      result = run_service({}, deps);
      done = true;
    });
    ASSERT_TRUE(wait_asleep(0));
  }

  // The loop sleeps in a wait step begun after `after` sleeps (or the body has ended).
  bool wait_asleep(std::uint64_t after) {
    return eventually([&] { return done || (sleeper->sleeps_started() > after && sleeper->sleeping() == 1); });
  }

  void step() {
    auto before = sleeper->sleeps_started();
    clock.advance(kWaitStep);
    ASSERT_TRUE(wait_asleep(before));
  }

  // Steps until `pred` holds; the number of steps taken, or -1.
  int step_until(const std::function<bool()>& pred, int max_steps) {
    for (int n = 0; n <= max_steps; ++n) {
      if (pred()) return n;
      step();
    }
    return -1;
  }

  void stop() {
    EXPECT_EQ(host.handler(kControlStop, 0, {}), kNoError);
    clock.advance(kWaitStep);
    loop.join();
  }

  bool has_line(const std::string& line) {
    auto lines = cap.short_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int count_containing(const std::string& part) {
    int n = 0;
    for (auto& l : cap.short_lines()) n += l.find(part) != std::string::npos;
    return n;
  }
};

}  // namespace

TEST_F(Supervision, StopLogsItsLinesInOrder) {
  add_session("2", true);
  start();
  const auto pid = WORKER_PID.load();
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(worker_session(), "2");
  stop();
  ASSERT_TRUE(result) << result.error();
  const auto p = std::to_string(pid);
  EXPECT_EQ(cap.short_lines(),
            (std::vector<std::string>{
                "INFO velmora_host: VelmoraHostService starting...",
                "INFO velmora_host: VelmoraHostService is running",
                "INFO velmora_host::session_launcher: Launching host worker as root in session 2 from " + kChild,
                "INFO velmora_host::session_launcher: Launching " + kChild +
                    " as root in session 2 with args: [\"--worker\"]",
                "INFO velmora_host::session_launcher: root process launched with PID: " + p + " in session 2",
                "INFO velmora_host: Host worker launched (PID " + p + ")",
                "INFO velmora_host: Stop/Shutdown received — stopping service",
                "INFO velmora_host: Killing worker PID " + p + " (reason: service stop)",
                "INFO velmora_host: Worker PID " + p + " exited",
                "INFO velmora_host: VelmoraHostService stopped",
            }));
  EXPECT_FALSE(session_launcher::is_process_running(pid));
  EXPECT_EQ(host.running_reports, 1);
  EXPECT_EQ(host.stopped_reports, 1);
  EXPECT_EQ(firewall_calls, 1);
  EXPECT_EQ(stale_path, kChild);
  EXPECT_TRUE(sessions.stopped());
  EXPECT_GE(ext->updates, 2);  // top of the turn and the first wait step
}

TEST_F(Supervision, WorkerKilledFromOutsideIsRestartedWithinTheWait) {
  add_session("2", true);
  start();
  const auto first = WORKER_PID.load();
  ASSERT_NE(first, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Virtual time runs far ahead of real processes: step only once the worker has really ended.
  ASSERT_TRUE(eventually([&] { return !session_launcher::is_process_running(first); }));
  int steps = step_until([&] { return WORKER_PID != 0 && WORKER_PID != first; }, 60);
  ASSERT_GE(steps, 0);
  EXPECT_LE(steps, kWaitSteps);
  EXPECT_TRUE(has_line("WARN velmora_host: Worker PID " + std::to_string(first) + " exited unexpectedly — restarting"));
  EXPECT_TRUE(has_line("INFO velmora_host: Host worker launched (PID " + std::to_string(WORKER_PID) + ")"));
}

TEST_F(Supervision, RealWorkerExitingWith75IsRestartedAndStopEndsIt) {
  std::ofstream(tmp.path / "exit75") << "";
  add_session("2", true);
  start();
  const auto first = WORKER_PID.load();
  ASSERT_TRUE(eventually([&] { return !session_launcher::is_process_running(first); }));
  int steps = step_until([&] { return WORKER_PID != 0 && WORKER_PID != first; }, 60);
  ASSERT_GE(steps, 0);
  EXPECT_LE(steps, kWaitSteps);
  const auto second = WORKER_PID.load();
  EXPECT_TRUE(has_line("WARN velmora_host: Worker PID " + std::to_string(first) + " exited unexpectedly — restarting"));
  ASSERT_TRUE(eventually([&] {
    return test_support::read_file(tmp.path / "worker-starts") ==
           std::to_string(first) + "\n" + std::to_string(second) + "\n";
  }));
  EXPECT_TRUE(session_launcher::is_process_running(second));

  stop();
  EXPECT_TRUE(has_line("INFO velmora_host: Killing worker PID " + std::to_string(second) + " (reason: service stop)"));
  EXPECT_TRUE(has_line("INFO velmora_host: Worker PID " + std::to_string(second) + " exited"));
  EXPECT_FALSE(session_launcher::is_process_running(second));
}

TEST_F(Supervision, LogoffEndsOnlyTheWorkersSession) {
  add_session("2", true);
  add_session("7", false);
  start();
  const auto first = WORKER_PID.load();
  ASSERT_NE(first, 0u);

  ASSERT_TRUE(sessions.fire(SessionEvent::SessionLogoff, "7"));
  EXPECT_EQ(WORKER_PID, first);
  EXPECT_TRUE(session_launcher::is_process_running(first));
  EXPECT_EQ(count_containing("Killing worker"), 0);

  ASSERT_TRUE(sessions.fire(SessionEvent::SessionLogoff, "2"));
  const auto p = std::to_string(first);
  auto lines = cap.short_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"INFO velmora_host: Session logoff/disconnect: SessionLogoff (session 2)",
                                      "INFO velmora_host: Killing worker PID " + p + " (reason: session logoff)",
                                      "INFO velmora_host: Worker PID " + p + " exited"}));
  EXPECT_EQ(WORKER_PID, 0u);

  // The next turn starts a fresh worker, without the warning of an unexpected end.
  ASSERT_GE(step_until([&] { return WORKER_PID != 0; }, 60), 0);
  EXPECT_EQ(count_containing("unexpectedly"), 0);
}

TEST_F(Supervision, UnlockEndsTheWaitAtTheEndOfTheStep) {
  start();  // no console session yet
  EXPECT_TRUE(has_line("WARN velmora_host: Failed to launch worker: No active console session found — retrying in 5s"));
  EXPECT_EQ(count_containing("Launching"), 0);
  step();
  step();

  add_session("2", true);
  ASSERT_TRUE(sessions.fire(SessionEvent::SessionLock, "2"));  // changes nothing
  ASSERT_TRUE(sessions.fire(SessionEvent::SessionUnlock, "2"));
  EXPECT_TRUE(has_line("INFO velmora_host: Session event: SessionUnlock (session 2)"));
  EXPECT_EQ(step_until([&] { return WORKER_PID != 0; }, 60), 1);
}

TEST_F(Supervision, NoConsoleSessionRetriesEveryTurn) {
  start();
  for (int i = 0; i < 2 * kWaitSteps; ++i) step();
  EXPECT_EQ(count_containing("Failed to launch worker: No active console session found"), 3);
  EXPECT_EQ(count_containing("Launching"), 0);
}

TEST_F(Supervision, MarkersAreHandledInEveryWaitStep) {
  add_session("2", true);
  start();
  // Markers are looked for in the runtime folder only: the logs folder holds root's files.
  std::ofstream(logs / "restart.request") << "1";
  step();
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(fs::exists(logs / "restart.request"));

  std::ofstream(run / "restart.request") << "1";
  std::ofstream(run / "sas.request") << "1";
  step();
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"/usr/sbin/shutdown", "-r", "now"}}));
  auto sas = count_containing("secure attention sequence requested");
  EXPECT_EQ(sas, 1);
  auto lines = cap.short_lines();
  auto pos = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_LT(pos("secure attention"), pos("system restart requested"));
  EXPECT_FALSE(fs::exists(run / "restart.request"));
  EXPECT_FALSE(fs::exists(run / "sas.request"));
}

TEST_F(Supervision, StartPreparesTheRuntimeAndRequestsFolders) {
  // Left wrong by someone: a runtime folder others may enter, a link where the requests go.
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  fs::create_directory(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "VelmoraRemote" / "requests");
  start();
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto requests = tmp.path / "VelmoraRemote" / "requests";
  ASSERT_EQ(::lstat(requests.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01733u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
}

TEST_F(Supervision, FailedRunningReportEndsTheBody) {
  host.fail_running = "sd_notify: NOTIFY_SOCKET is not set";
  add_session("2", true);
  service_main({}, deps);
  EXPECT_EQ(cap.short_lines(),
            (std::vector<std::string>{"INFO velmora_host: VelmoraHostService starting...",
                                      "ERROR velmora_host: Service fatal error: sd_notify: NOTIFY_SOCKET is not set"}));
  EXPECT_TRUE(sessions.stopped());
  EXPECT_EQ(WORKER_PID, 0u);
}

TEST(ServiceControl, AnswersOfTheHandler) {
  logging::ScopedCapture cap("info");
  struct Case {
    std::uint32_t control, event;
    std::uint32_t answer;
  };
  for (auto c : std::vector<Case>{{kControlInterrogate, 0, 0},
                                  {2, 0, 120},  // pause
                                  {3, 0, 120},  // continue
                                  {kControlPowerEvent, 0, 120},
                                  {99, 0, 120},
                                  {kControlSessionChange, 7, 0},
                                  {kControlSessionChange, 9, 0},
                                  {kControlSessionChange, 10, 0},
                                  {kControlSessionChange, 11, 0},
                                  {kControlSessionChange, 0, 120},
                                  {kControlSessionChange, 12, 120}}) {
    EXPECT_EQ(service_control_handler(c.control, c.event, "5"), c.answer) << c.control << "/" << c.event;
  }
  EXPECT_TRUE(cap.short_lines().empty());
  EXPECT_FALSE(WAKE_LAUNCHER.load());

  for (std::uint32_t wake : {1u, 3u, 5u, 8u}) {
    WAKE_LAUNCHER = false;
    EXPECT_EQ(service_control_handler(kControlSessionChange, wake, "5"), 0u);
    EXPECT_TRUE(WAKE_LAUNCHER.exchange(false)) << wake;
  }
  EXPECT_EQ(service_control_handler(kControlSessionChange, 4, "5"), 0u);
  EXPECT_EQ(cap.short_lines().back(), "INFO velmora_host: Session logoff/disconnect: RemoteDisconnect (session 5)");
}

TEST(ServiceControl, RelaunchPollerGivesUpAfterSixtyAttempts) {
  base::PausedClock clock;
  auto sleeper = std::make_shared<ClockSleeper>();
  auto ext = std::make_shared<CountingExtensions>();
  ext->relaunch_result = false;
  SERVICE_RUNNING = true;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    relaunch_viewer_poller(ext, sleeper);
    ended = true;
  });
  int advances = 0;
  while (advances < 200) {
    ASSERT_TRUE(eventually([&] { return ended || sleeper->sleeping() == 1; }));
    if (ended) break;
    auto before = sleeper->sleeps_started();
    clock.advance(std::chrono::seconds(2));
    ++advances;
    ASSERT_TRUE(eventually([&] { return ended || sleeper->sleeps_started() > before; }));
  }
  t.join();
  EXPECT_EQ(ext->relaunches, 60);
  EXPECT_EQ(advances, 60);  // 2 s before the first attempt, then between attempts
}
