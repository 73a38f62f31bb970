// Always-on against a control port in the test process (or none), on the paused client clock.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_test_support.h"
#include "fake_control_port.h"
#include "platform/command_runner.h"
#include "always_on_service.h"
#include "clock.h"
#include "platform/recording_runner.h"

namespace app {
namespace {

using testing::FakeControlPort;
using testing::pump;

struct AlwaysOnWorld {
  Clock clock;
  std::shared_ptr<platform::RecordingRunner> runner = std::make_shared<platform::RecordingRunner>();
  QTemporaryDir folder;
  QString program;
  std::vector<QString> events;  // refreshes, PIN stores and launches, in order
  bool expired = false;
  QString pin;
  int launches = 0;
  bool root = false;                       // the app runs as root
  std::optional<std::string> launchError;  // the launch fails with this
  int switchedOff = 0;

  // A host program in a root-owned folder nobody else may write.
  void placeProgram() {
    ::chmod(folder.path().toUtf8().constData(), 0755);
    program = folder.filePath("velmora-host");
    QFile f(program);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n");
    f.close();
    ::chmod(program.toUtf8().constData(), 0755);
  }

  std::unique_ptr<AlwaysOnService> make(quint16 port) {
    AlwaysOnDeps d;
    d.port = port;
    d.runner = runner;
    d.hostProgram = program.isEmpty() ? folder.filePath("absent") : program;
    d.accessToken = [] { return std::optional<QString>("tok-12345"); };
    d.refreshToken = [] { return std::optional<QString>("refresh-1"); };
    d.isTokenExpired = [this] { return expired; };
    d.refreshAccessToken = [this] {
      events.push_back("refresh");
      expired = false;
      return completedFuture(true);
    };
    d.serverUrl = [] { return QStringLiteral("ws://127.0.0.1:9"); };
    d.deviceName = [] { return QStringLiteral("desk"); };
    d.devicePin = [this] { return pin; };
    d.setDevicePin = [this](QString id, QString p) {
      events.push_back("pin " + id + " " + p);
      return completedFuture(base::ok());
    };
    d.launch = [this](const QString& prog, const QStringList& args) -> base::Status {
      ++launches;
      events.push_back(prog + " " + args.join(' '));
      if (launchError) return base::Err(*launchError);
      return base::ok();
    };
    d.elevated = [this] { return root; };
    d.switchOff = [this] { ++switchedOff; };
    return std::make_unique<AlwaysOnService>(std::move(d), clock);
  }
  int queries() const {
    int n = 0;
    for (const auto& c : runner->calls())
      if (c.size() == 3 && c[1] == "cat") ++n;
    return n;
  }
};

void settle() {
  for (int k = 0; k < 20; ++k) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    drainMicrotasks();
  }
}

TEST(AlwaysOn, RetriesBackOffThenPauseTenSecondsAndTheElevatedLaunchIsAskedOnce) {
  AlwaysOnWorld w;
  w.placeProgram();
  w.runner->set_handler([](const std::vector<std::string>&) { return platform::CommandResult{5, 0, {}, {}}; });
  auto on = w.make(1);  // nothing listens there

  w.clock.pause();
  Future<void> init = on->initialize();
  const std::int64_t delays[] = {250, 500, 750, 1000, 1500, 3000, 3000, 3000, 3000, 3000, 3000};
  for (int n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(pump([&] {
      drainMicrotasks();
      return on->state().errorMessage == QStringLiteral("Connection failed, retrying... (%1/12)").arg(n);
    }));
    EXPECT_EQ(on->state().status, AlwaysOnStatus::connecting);
    EXPECT_EQ(w.queries(), n);
    w.clock.advance(delays[n - 1] - 1);
    settle();
    EXPECT_EQ(w.queries(), n);  // not yet
    w.clock.advance(1);
  }
  ASSERT_TRUE(pump([&] {
    drainMicrotasks();
    return on->state().status == AlwaysOnStatus::error;
  }));
  EXPECT_EQ(on->state().errorMessage, QStringLiteral("Connection failed: Failed to connect to capture service"));
  w.clock.advance(AlwaysOnService::kRoundPauseMs - 1);
  settle();
  EXPECT_EQ(w.queries(), 12);
  w.clock.advance(1);
  ASSERT_TRUE(pump([&] {
    drainMicrotasks();
    return on->state().errorMessage == QStringLiteral("Connection failed, retrying... (1/12)");
  }));
  EXPECT_EQ(w.launches, 1);
  EXPECT_EQ(w.events.front(), "/usr/bin/pkexec " + w.program + " run");

  Future<void> off = on->shutdown();
  ASSERT_TRUE(pump([&] { return off.done(); }));
  settle();
  w.clock.advance(10 * AlwaysOnService::kRoundPauseMs);
  settle();
  EXPECT_EQ(w.queries(), 13);  // the retry was cancelled
  w.clock.resume();
}

TEST(AlwaysOn, AProgramInAFolderOthersCanWriteIsNeverLaunched) {
  AlwaysOnWorld w;
  ::chmod(w.folder.path().toUtf8().constData(), 0777);
  w.program = w.folder.filePath("velmora-host");
  QFile f(w.program);
  f.open(QIODevice::WriteOnly);
  f.close();
  ::chmod(w.program.toUtf8().constData(), 0755);
  w.runner->set_handler([](const std::vector<std::string>&) { return platform::CommandResult{5, 0, {}, {}}; });
  auto on = w.make(1);
  w.clock.pause();
  Future<void> init = on->initialize();
  ASSERT_TRUE(pump([&] {
    drainMicrotasks();
    return on->state().errorMessage.has_value();
  }));
  EXPECT_EQ(w.launches, 0);
  EXPECT_TRUE(on->state().errorMessage->contains("is writable by group or others"));
  EXPECT_EQ(w.switchedOff, 1);
  w.clock.resume();
}

// Without an installed service, the first failed attempt shows whether this computer can host:
// the host program started (as it is under root, else through pkexec) keeps the attempts going;
// one that cannot be started switches Always Available back off and says why, once.
TEST(AlwaysOn, AHostThatCannotBeStartedSwitchesItOffAndSaysWhy) {
  struct Case {
    const char* name;
    bool program, root;
    std::optional<std::string> launchError;
    const char* launched;  // the command run, "" for none
    const char* why;       // in the text shown, "" when it goes on trying
  } cases[] = {
      {"no host program", false, false, std::nullopt, "", "the host program velmora-host is not at "},
      {"no pkexec", true, false, "No such file or directory (os error 2)", "/usr/bin/pkexec @ run",
       "pkexec, which asks for the administrator rights the host needs, did not start: No such file"},
      {"root starts it as it is", true, true, std::nullopt, "@ run", ""},
      {"root, and it does not start", true, true, "Permission denied (os error 13)", "@ run",
       "velmora-host did not start: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlwaysOnWorld w;
    if (c.program) w.placeProgram();
    w.root = c.root;
    w.launchError = c.launchError;
    w.runner->set_handler([](const std::vector<std::string>&) { return platform::CommandResult{5, 0, {}, {}}; });
    auto on = w.make(1);
    QStringList said;
    QObject::connect(on.get(), &AlwaysOnService::hostingImpossible, [&](const QString& why) { said << why; });
    w.clock.pause();
    Future<void> init = on->initialize();
    ASSERT_TRUE(pump([&] {
      drainMicrotasks();
      return on->state().errorMessage.has_value();
    }));
    settle();
    EXPECT_EQ(w.events, c.launched[0] ? std::vector<QString>{QString(c.launched).replace("@", w.program)}
                                      : std::vector<QString>{});
    if (c.why[0]) {
      EXPECT_EQ(on->state().status, AlwaysOnStatus::error);
      ASSERT_EQ(said.size(), 1);
      EXPECT_TRUE(said[0].startsWith("Always Available is off: this computer cannot host (")) << said[0].toStdString();
      EXPECT_TRUE(said[0].contains(c.why)) << said[0].toStdString();
      EXPECT_EQ(on->state().errorMessage, said[0]);
      EXPECT_EQ(w.switchedOff, 1);
      // Nothing is tried again behind the switch's back.
      w.clock.advance(10 * AlwaysOnService::kRoundPauseMs);
      settle();
      EXPECT_EQ(w.queries(), 1);
      // Switched on again, it looks again (nothing asked for consent) and says it again.
      Future<void> again = on->initialize();
      ASSERT_TRUE(pump([&] {
        drainMicrotasks();
        return said.size() == 2;
      }));
      EXPECT_EQ(said[1], said[0]);
      EXPECT_EQ(w.launches, c.launched[0] ? 2 : 0);
    } else {
      EXPECT_EQ(on->state().errorMessage, QStringLiteral("Connection failed, retrying... (1/12)"));
      EXPECT_TRUE(said.isEmpty());
      EXPECT_EQ(w.switchedOff, 0);
    }
    w.clock.resume();
  }
}

TEST(AlwaysOn, ARunningAlwaysOnIsReusedAndAnExpiredTokenIsRefreshedFirst) {
  struct Case {
    bool hosting;
    bool expired;
    const char* pin;
    std::vector<QString> events;
    bool startSent;
  } cases[] = {
      {true, false, "", {}, false},
      {false, true, "4321", {"refresh", "pin dev-1 4321"}, true},
      {false, false, "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    bool hosting = c.hosting;
    FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
      if (body == R"("GetWebRtcStatus")")
        return std::string(R"({"WebRtcStatus":{"connected":)") + (hosting ? "true" : "false") +
               R"(,"viewer_connected":false,"connection_code":null,"device_id":"dev-1"}})";
      if (body.rfind(R"({"StartAlwaysOn")", 0) == 0) return std::string(R"({"AlwaysOnStarted":{"device_id":"dev-1"}})");
      if (body == R"("StopAlwaysOn")") return std::string(R"("WebRtcStopped")");
      return std::string(R"("Pong")");
    });
    AlwaysOnWorld w;
    w.expired = c.expired;
    w.pin = c.pin;
    auto on = w.make(port.port());
    Future<void> init = on->initialize();
    ASSERT_TRUE(pump([&] { return init.done(); }));
    settle();
    EXPECT_EQ(on->state().status, AlwaysOnStatus::online);
    EXPECT_EQ(on->state().deviceId, QStringLiteral("dev-1"));
    EXPECT_EQ(w.events, c.events);
    bool started = false;
    for (const auto& cmd : port.commands())
      if (cmd.rfind(R"({"StartAlwaysOn")", 0) == 0) {
        started = true;
        EXPECT_EQ(
            cmd,
            R"({"StartAlwaysOn":{"signaling_url":"ws://127.0.0.1:9","access_token":"tok-12345","refresh_token":"refresh-1","device_name":"desk"}})");
      }
    EXPECT_EQ(started, c.startSent);

    // Off: the service is told to forget always-on; only its answer makes it "disabled".
    Future<void> off = on->shutdown();
    ASSERT_TRUE(pump([&] { return off.done(); }));
    settle();
    EXPECT_EQ(port.commands().back(), R"("StopAlwaysOn")");
    EXPECT_EQ(on->state().status, AlwaysOnStatus::disabled);
  }
}

// The service answers a fresh StartAlwaysOn without a device id; it reports one once it has
// registered. That poll publishes it and stores the PIN for it, only when one is set.
TEST(AlwaysOn, TheFirstPollWithTheDeviceIdPublishesItAndStoresOnlyASetPin) {
  for (const char* pin : {"", "1357"}) {
    SCOPED_TRACE(pin);
    bool started = false;
    FakeControlPort port([&](const std::string& body) -> std::optional<std::string> {
      if (body == R"("GetWebRtcStatus")")
        return std::string(R"({"WebRtcStatus":{"connected":)") + (started ? "true" : "false") +
               R"(,"viewer_connected":false,"connection_code":null,"device_id":)" + (started ? R"("dev-7")" : "null") +
               "}}";
      if (body.rfind(R"({"StartAlwaysOn")", 0) == 0) {
        started = true;
        return std::string(R"({"AlwaysOnStarted":{"device_id":null}})");
      }
      return std::string(R"("Pong")");
    });
    AlwaysOnWorld w;
    w.pin = pin;
    auto on = w.make(port.port());
    w.clock.pause();
    Future<void> init = on->initialize();
    ASSERT_TRUE(pump([&] {
      drainMicrotasks();
      return init.done();
    }));
    settle();
    EXPECT_EQ(on->state().status, AlwaysOnStatus::online);
    EXPECT_EQ(on->state().deviceId, std::nullopt);
    for (int poll = 0; poll < 2; ++poll) {
      const std::size_t asked = port.commands().size();
      w.clock.advance(AlwaysOnService::kPollMs);
      ASSERT_TRUE(pump([&] {
        drainMicrotasks();
        return port.commands().size() > asked && on->state().deviceId.has_value();
      }));
      settle();
    }
    EXPECT_EQ(on->state().deviceId, QStringLiteral("dev-7"));
    EXPECT_EQ(on->state().status, AlwaysOnStatus::online);
    std::vector<QString> stored;
    if (*pin) stored.push_back(QStringLiteral("pin dev-7 ") + pin);
    EXPECT_EQ(w.events, stored);  // once, not at every poll
    w.clock.resume();
  }
}

// Switched off while the host still works on StartAlwaysOn (a real host takes seconds): its late
// answer brings nothing back, no poll, no new StartAlwaysOn, and it ends disabled.
TEST(AlwaysOn, OffWhileTheStartIsUnansweredStaysOff) {
  FakeControlPort port([](const std::string& body) -> std::optional<std::string> {
    if (body == R"("GetWebRtcStatus")")
      return std::string(R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null}})");
    if (body.rfind(R"({"StartAlwaysOn")", 0) == 0) return std::nullopt;  // answered below, late
    if (body == R"("StopAlwaysOn")") return std::string(R"("WebRtcStopped")");
    return std::string(R"("Pong")");
  });
  AlwaysOnWorld w;
  auto on = w.make(port.port());
  auto starts = [&] {
    return std::count_if(port.commands().begin(), port.commands().end(),
                         [](const std::string& c) { return c.rfind(R"({"StartAlwaysOn")", 0) == 0; });
  };
  Future<void> init = on->initialize();
  ASSERT_TRUE(pump([&] { return starts() == 1; }));
  Future<void> off = on->shutdown();
  settle();
  port.reply(R"({"AlwaysOnStarted":{"device_id":"dev-1"}})");
  ASSERT_TRUE(pump([&] { return off.done(); }));
  w.clock.pause();
  for (int tick = 0; tick < 3; ++tick) {
    w.clock.advance(AlwaysOnService::kPollMs);
    settle();
  }
  w.clock.resume();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(port.commands().back(), R"("StopAlwaysOn")");
  EXPECT_EQ(on->state().status, AlwaysOnStatus::disabled);
}

TEST(AlwaysOn, OffWithoutTheServiceAnsweringIsAnError) {
  AlwaysOnWorld w;
  auto on = w.make(1);
  Future<void> off = on->shutdown();
  ASSERT_TRUE(pump([&] { return off.done(); }));
  settle();
  EXPECT_EQ(on->state().status, AlwaysOnStatus::error);
}

}  // namespace
}  // namespace app
