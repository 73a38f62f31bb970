// Host mode in service mode against a control port in the test process, with systemctl recorded
// and the host program a stand-in script beside the "app".
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <future>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app_test_support.h"
#include "fake_control_port.h"
#include "platform/command_runner.h"
#include "clock.h"
#include "host_service.h"
#include "log_service.h"
#include "platform/recording_runner.h"

namespace app {
namespace {

using testing::FakeControlPort;
using testing::pump;

// This program's log file goes to a folder of its own, read back by the tests.
const bool kOwnLogFolder = [] {
  qputenv("XDG_STATE_HOME", QByteArray("/tmp/velmora-host-mode-test-") + QByteArray::number(::getpid()));
  qunsetenv("ProgramData");
  return true;
}();

const std::string kIdle =
    R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null,"device_id":null}})";

std::string status(bool connected, bool viewer, const char* code) {
  return std::string(R"({"WebRtcStatus":{"connected":)") + (connected ? "true" : "false") + R"(,"viewer_connected":)" +
         (viewer ? "true" : "false") + R"(,"connection_code":")" + code + R"(","device_id":"dev-1"}})";
}

struct World {
  Clock clock;
  std::shared_ptr<platform::RecordingRunner> runner = std::make_shared<platform::RecordingRunner>();
  std::unique_ptr<CaptureServiceClient> client;
  std::function<Future<bool>()> probe;
  QTemporaryDir folder;
  int changes = 0;
  std::map<QString, QString> accessIds;  // the account's devices
  std::vector<QString> lookups;

  std::unique_ptr<HostService> make(quint16 port) {
    client = std::make_unique<CaptureServiceClient>(clock, port);
    HostDeps d;
    d.client = [this]() -> CaptureServiceClient& { return *client; };
    d.runner = runner;
    d.probe = probe ? probe : [this, port] { return CaptureServiceClient::isServiceRunning(clock, port); };
    d.hostProgram = folder.filePath("velmora-host");
    d.accessToken = [] { return std::optional<QString>("tok-123"); };
    d.serverUrl = [] { return QStringLiteral("ws://127.0.0.1:9"); };
    d.deviceName = [] { return QStringLiteral("desk"); };
    d.local = []() -> LocalHosting* { return nullptr; };
    d.accessIdOf = [this](QString id) -> Future<base::Result<std::optional<QString>>> {
      lookups.push_back(id);
      auto it = accessIds.find(id);
      if (it == accessIds.end()) return completedFuture(base::Result<std::optional<QString>>(base::Err("HTTP 404")));
      return completedFuture(base::Result<std::optional<QString>>(it->second));
    };
    auto host = std::make_unique<HostService>(std::move(d), clock);
    QObject::connect(host.get(), &HostService::stateChanged, [this] { ++changes; });
    return host;
  }
};

TEST(HostMode, AnOpenPortIsUsedAsItIsAndPollsPublishOneStatePerChange) {
  std::string reply = kIdle;
  FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")") return reply;
    if (body.rfind(R"({"StartWebRtc")", 0) == 0) return std::string(R"("WebRtcStarted")");
    if (body == R"("StopWebRtc")") return std::string(R"("WebRtcStopped")");
    return std::string(R"("Pong")");
  });
  World w;
  auto host = w.make(port.port());
  Future<void> a = host->startHosting(HostMode::service);
  Future<void> b = host->startHosting(HostMode::service);  // runs no second start
  ASSERT_TRUE(pump([&] { return a.done() && b.done(); }));
  drainMicrotasks();
  EXPECT_EQ(host->state().status, HostStatus::waiting);
  EXPECT_EQ(host->state().mode, HostMode::service);
  EXPECT_TRUE(host->state().serviceConnected);
  EXPECT_TRUE(w.runner->calls().empty());  // no systemctl, no launch
  EXPECT_EQ(
      port.commands(),
      (std::vector<std::string>{
          R"("GetWebRtcStatus")",
          R"({"StartWebRtc":{"signaling_url":"ws://127.0.0.1:9","access_token":"tok-123","device_name":"desk"}})"}));

  // A viewer and a new code in one poll: one state with both.
  w.clock.pause();
  reply = status(true, true, "123456789");
  int before = w.changes;
  w.clock.advance(HostService::kPollMs);
  ASSERT_TRUE(pump([&] { return w.changes > before; }));
  drainMicrotasks();
  EXPECT_EQ(w.changes, before + 1);
  EXPECT_EQ(host->state().status, HostStatus::connected);
  EXPECT_EQ(host->state().connectionCode, QStringLiteral("123456789"));

  // The service goes away: the next poll says so and polling ends.
  port.dropClient();
  ASSERT_TRUE(pump([&] { return !w.client->isConnected(); }));
  w.clock.advance(HostService::kPollMs);
  ASSERT_TRUE(pump([&] { return host->state().status == HostStatus::error; }));
  EXPECT_EQ(host->state().errorMessage, QStringLiteral("Service connection lost"));
  EXPECT_FALSE(host->state().serviceConnected);
  w.clock.resume();

  Future<void> stop = host->stopHosting();
  ASSERT_TRUE(pump([&] { return stop.done(); }));
  drainMicrotasks();
  EXPECT_EQ(host->state(), HostState{});
}

TEST(HostMode, ARefusedStartRollsBackAndAHostingServiceIsReusedAndLeftRunning) {
  bool hosting = false;
  std::string refusal = "Invalid signaling URL";
  FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")") return hosting ? status(true, false, "987654321") : kIdle;
    if (body.rfind(R"({"StartWebRtc")", 0) == 0) return R"({"Error":{"message":")" + refusal + R"("}})";
    if (body == R"("StopWebRtc")") return std::string(R"("WebRtcStopped")");
    return std::string(R"("Pong")");
  });
  World w;
  auto host = w.make(port.port());
  Future<void> refused = host->startHosting(HostMode::service);
  ASSERT_TRUE(pump([&] { return refused.done(); }));
  drainMicrotasks();
  EXPECT_EQ(port.commands().back(), R"("StopWebRtc")");
  EXPECT_FALSE(w.client->isConnected());
  EXPECT_EQ(host->state().mode, HostMode::local);  // on to in-app hosting
  EXPECT_EQ(host->state().status, HostStatus::error);

  // Refused because hosting already runs (started since the status was read): not ours to stop.
  refusal = "WebRTC already running";
  size_t asked = port.commands().size();
  Future<void> raced = host->startHosting(HostMode::service);
  ASSERT_TRUE(pump([&] { return raced.done(); }));
  std::vector<std::string> racedCommands(port.commands().begin() + static_cast<long>(asked), port.commands().end());
  ASSERT_EQ(racedCommands.size(), 2u);
  EXPECT_EQ(racedCommands[0], R"("GetWebRtcStatus")");
  EXPECT_FALSE(w.client->isConnected());

  // Always-on hosts already: it is watched, not started again, and a stop leaves it alone.
  hosting = true;
  size_t sent = port.commands().size();
  w.clock.pause();  // no periodic poll: the code comes at once
  Future<void> reuse = host->startHosting(HostMode::service);
  ASSERT_TRUE(pump([&] { return reuse.done(); }));
  EXPECT_TRUE(pump([&] { return host->state().connectionCode == QStringLiteral("987654321"); }));
  EXPECT_EQ(host->state().status, HostStatus::waiting);
  w.clock.resume();
  Future<void> stop = host->stopHosting();
  ASSERT_TRUE(pump([&] { return stop.done(); }));
  std::vector<std::string> after(port.commands().begin() + static_cast<long>(sent), port.commands().end());
  // The start's status and the first poll's, at once: no StartWebRtc, and no StopWebRtc.
  EXPECT_EQ(after, (std::vector<std::string>{R"("GetWebRtcStatus")", R"("GetWebRtcStatus")"}));
}

// Always-on registers as a device, whose status has no code: the code is that device's access id.
TEST(HostMode, AnAlwaysOnServiceShowsItsDevicesAccessIdAsTheCode) {
  std::string device = "dev-1";
  FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")")
      return R"({"WebRtcStatus":{"connected":true,"viewer_connected":false,"connection_code":null,"device_id":")" +
             device + R"("}})";
    return std::string(R"("Pong")");
  });
  World w;
  w.accessIds = {{"dev-1", "123456789"}, {"dev-2", "555000111"}};
  auto host = w.make(port.port());
  w.clock.pause();  // no periodic poll: the code comes at once
  Future<void> start = host->startHosting(HostMode::service);
  ASSERT_TRUE(pump([&] { return start.done(); }));
  EXPECT_TRUE(pump([&] { return host->state().connectionCode == QStringLiteral("123456789"); }));
  EXPECT_EQ(host->state().status, HostStatus::waiting);

  // Polls ask the server only when the device changes (a server that forgot it gives a new one);
  // a device it cannot find keeps the code shown until it is found.
  auto pollOnce = [&] {
    size_t asked = port.commands().size();
    w.clock.advance(HostService::kPollMs);
    ASSERT_TRUE(pump([&] { return port.commands().size() > asked; }));
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      drainMicrotasks();
    }
  };
  pollOnce();
  EXPECT_EQ(w.lookups, std::vector<QString>{"dev-1"});
  device = "dev-3";
  pollOnce();
  EXPECT_EQ(host->state().connectionCode, QStringLiteral("123456789"));
  device = "dev-2";
  pollOnce();
  EXPECT_EQ(host->state().connectionCode, QStringLiteral("555000111"));
  pollOnce();
  EXPECT_EQ(w.lookups, (std::vector<QString>{"dev-1", "dev-3", "dev-2"}));
  w.clock.resume();
  Future<void> stop = host->stopHosting();
  ASSERT_TRUE(pump([&] { return stop.done(); }));
}

TEST(HostMode, AStopDuringAStartWaitsForItAndEndsIdle) {
  FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")") return kIdle;
    if (body.rfind(R"({"StartWebRtc")", 0) == 0) return std::string(R"("WebRtcStarted")");
    return std::string(R"("WebRtcStopped")");
  });
  World w;
  auto host = w.make(port.port());
  Future<void> start = host->startHosting(HostMode::service);
  Future<void> stop = host->stopHosting();
  ASSERT_TRUE(pump([&] { return start.done() && stop.done(); }));
  drainMicrotasks();
  EXPECT_EQ(host->state(), HostState{});
  EXPECT_EQ(port.commands().back(), R"("StopWebRtc")");
  EXPECT_FALSE(w.client->isConnected());
}

// The stand-in host program records how it was started and how it was ended.
QString standIn(QTemporaryDir& folder) {
  QString path = folder.filePath("velmora-host");
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(QStringLiteral("#!/bin/sh\ntrap 'echo term > \"%1/ended\"; exit 0' TERM\necho \"$@\" > '%1/args'\n"
                         "while :; do sleep 0.05; done\n")
              .arg(folder.path())
              .toUtf8());
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Moves the paused clock on in probe gaps until `done`, letting each step finish first.
bool stepUntil(Clock& clock, const std::function<bool()>& done, int maxSteps = 400) {
  for (int i = 0; i < maxSteps; ++i) {
    for (int k = 0; k < 20; ++k) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      drainMicrotasks();
    }
    if (done()) return true;
    clock.advance(HostService::kProbeGapMs);
  }
  return false;
}

TEST(HostMode, ServiceStartFallsBackToTheHostProgramBesideTheApp) {
  FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")") return kIdle;
    return std::string(R"("WebRtcStarted")");
  });
  LogService logFile;
  logFile.initialize();
  logFile.receiveQtMessages();
  World w;
  standIn(w.folder);
  // The port opens 700 ms (clock time) after the program was launched.
  std::optional<std::int64_t> launchedAt;
  HostService* raw = nullptr;
  int probesBeforeLaunch = 0;
  w.probe = [&]() -> Future<bool> {
    if (!launchedAt) ++probesBeforeLaunch;
    if (launchedAt && w.clock.nowMs() - *launchedAt > 700)
      return CaptureServiceClient::isServiceRunning(w.clock, port.port());
    return completedFuture(false);
  };
  auto host = w.make(port.port());
  raw = host.get();
  // `systemctl cat` finds no unit: nothing to start and no 10 s to wait for it.
  w.runner->set_handler([](const std::vector<std::string>&) { return platform::CommandResult{1, 1, {}, {}}; });
  w.clock.pause();
  Future<void> start = host->startHosting(HostMode::service);
  ASSERT_TRUE(stepUntil(w.clock, [&] {
    if (!launchedAt && raw->holdsWorker()) launchedAt = w.clock.nowMs();
    return start.done();
  }));
  w.clock.resume();
  drainMicrotasks();
  EXPECT_EQ(w.runner->calls(),
            (std::vector<std::vector<std::string>>{{platform::systemctl_path(), "cat", "VelmoraHostService.service"}}));
  // Launched after the 3 s of probes, without the 100 that wait for a unit to start.
  ASSERT_TRUE(launchedAt.has_value());
  EXPECT_EQ(probesBeforeLaunch, 1 + 30 + 1 + 1);
  // The stand-in writes its arguments once it runs, which may be after the start ended; only
  // then is its TERM trap set.
  ASSERT_TRUE(pump([&] { return !testing::readText(w.folder.filePath("args")).isEmpty(); }));
  EXPECT_EQ(testing::readText(w.folder.filePath("args")).trimmed(), QStringLiteral("--worker"));
  EXPECT_EQ(host->state().status, HostStatus::waiting);
  logFile.flush();
  EXPECT_TRUE(kOwnLogFolder);
  EXPECT_TRUE(testing::readText(logFile.currentFilePath()).contains("velmora-host --worker ready after 800ms"));

  Future<void> stop = host->stopHosting();
  ASSERT_TRUE(pump([&] { return stop.done(); }));
  EXPECT_FALSE(host->holdsWorker());
  EXPECT_TRUE(pump([&] { return QFile::exists(w.folder.filePath("ended")); }));  // SIGTERM first
}

TEST(HostMode, AHostProgramThatNeverOpensThePortIsEndedAfterFiftyProbes) {
  World w;
  standIn(w.folder);
  int probes = 0;
  w.probe = [&]() -> Future<bool> {
    ++probes;
    return completedFuture(false);
  };
  auto host = w.make(1);
  w.clock.pause();
  Future<void> start = host->startHosting(HostMode::service);
  bool ready = false;  // its SIGTERM trap is set once it wrote its arguments
  bool ended = false;  // SIGTERM came first: the clock stands still while it reacts
  ASSERT_TRUE(stepUntil(w.clock, [&] {
    if (!ready && host->holdsWorker()) ready = pump([&] { return QFile::exists(w.folder.filePath("args")); });
    if (ready && !ended && !host->holdsWorker())
      ended = pump([&] { return QFile::exists(w.folder.filePath("ended")); });
    return start.done();
  }));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(ended);
  w.clock.resume();
  EXPECT_EQ(probes, 1 + 30 + 1 + 100 + 1 + 50);  // an installed unit that never opens the port is waited for
  EXPECT_EQ(w.runner->calls(), (std::vector<std::vector<std::string>>{
                                   {platform::systemctl_path(), "cat", "VelmoraHostService.service"},
                                   {platform::systemctl_path(), "start", "VelmoraHostService.service"}}));
  EXPECT_TRUE(QFile::exists(w.folder.filePath("args")));
  EXPECT_FALSE(host->holdsWorker());
  drainMicrotasks();
  EXPECT_EQ(host->state().mode, HostMode::local);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The service goes while a start waits deep in its steps (a probe among the 30 that wait for
// the worker, `systemctl start`); what each step waited for ends later. Every frame of the start
// ends without touching the service (the address sanitizer sees any that does).
TEST(HostMode, AServiceDestroyedMidStartLeavesEveryStepOfItAlone) {
  struct Case {
    const char* name;
    bool holdProbe;  // else `systemctl start` is held
  } cases[] = {{"a probe in the wait for the worker", true}, {"systemctl start", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::optional<Promise<bool>> heldProbe;
    int probes = 0;
    w.probe = [&]() -> Future<bool> {
      // The second probe is the first of the wait's 30.
      if (c.holdProbe && ++probes == 2) {
        heldProbe.emplace();
        return heldProbe->future();
      }
      return completedFuture(false);
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    w.runner->set_handler([released](const std::vector<std::string>& argv) {
      if (argv.size() > 1 && argv[1] == "start") released.wait();
      return platform::CommandResult{0, 0, {}, {}};
    });
    auto host = w.make(1);
    w.clock.pause();
    Future<void> start = host->startHosting(HostMode::service);
    ASSERT_TRUE(stepUntil(w.clock, [&] { return heldProbe.has_value() || w.runner->calls().size() == 2; }));
    EXPECT_FALSE(start.done());
    release.set_value();
    host.reset();  // joins the command worker, whose job ends and resolves later
    if (heldProbe) heldProbe->resolve(false);
    for (int i = 0; i < 20; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      drainMicrotasks();
      w.clock.advance(HostService::kProbeGapMs);
    }
    EXPECT_EQ(probes, c.holdProbe ? 2 : 0);
  }
}

}  // namespace
}  // namespace app
