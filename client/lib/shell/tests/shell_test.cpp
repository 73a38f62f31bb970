// What the shell does below the screens: the route redirect, bounded steps, the exit dispatcher,
// the login entry, the control-port client and the single-instance port.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_test_parts.h"
#include "event_loop.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_task.h"
#include "bounded_task.h"
#include "capture_service_client.h"
#include "clock.h"
#include "app_root.h"
#include "desktop_session_exit_dispatcher.h"
#include "desktop_window.h"
#include "router.h"
#include "startup.h"
#include "test_support/command.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using app_testing::until;

TEST(RouterRedirect, FollowsTheSignInStateAlone) {
  struct Row {
    const char* location;
    bool authenticated;
    bool loading;
    const char* target;  // "" stays
  };
  const Row rows[] = {
      {"/splash", false, true, ""},        {"/", true, true, "/splash"},          {"/splash", true, false, "/"},
      {"/splash", false, false, "/login"}, {"/settings", false, false, "/login"}, {"/login", false, false, ""},
      {"/login", true, false, "/"},        {"/remote/abc", true, false, ""},      {"/connect", false, false, "/login"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Router::redirect(QString::fromLatin1(r.location), r.authenticated, r.loading),
              QString::fromLatin1(r.target))
        << r.location << " " << r.authenticated << " " << r.loading;
  }
}

class BoundedTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.pause(); }
  Clock clock;
};

TEST_F(BoundedTaskTest, EachStepEndsOnceAsCompletedTimedOutOrFailed) {
  std::vector<std::string> seen;
  auto record = [&](const char* name, Future<BoundedOutcome> f) {
    f.then([&seen, name](BoundedOutcome o) {
      seen.push_back(std::string(name) + (o == BoundedOutcome::completed  ? " completed"
                                          : o == BoundedOutcome::timedOut ? " timedOut"
                                                                          : " failed"));
    });
  };
  auto onError = [&](const base::Err& e) { seen.push_back("onError " + e.text); };
  Promise<base::Status> hang;
  record("now", runBoundedTask(
                    clock, [] { return completedFuture(base::ok()); }, 750));
  record("hang", runBoundedTask(
                     clock, [&] { return hang.future(); }, 750, [&] { seen.push_back("onTimeout"); }));
  record("refused", runBoundedTask(
                        clock, [] { return failedStep<void>(base::Err("refused")); }, 750, {}, onError));
  // A time-out inside the step is the step's failure, not the limit passing.
  record("inner", runBoundedTask(
                      clock, [this] { return withTimeout(clock, delay(clock, 10), 5, "inner"); }, 750, {}, onError));
  clock.advance(749);
  drainMicrotasks();
  EXPECT_EQ(seen, (std::vector<std::string>{"onError refused", "onError inner", "now completed", "refused failed",
                                            "inner failed"}));
  seen.clear();
  clock.advance(1);
  drainMicrotasks();
  EXPECT_EQ(seen, (std::vector<std::string>{"onTimeout", "hang timedOut"}));
  hang.resolve(base::ok());  // an end after the limit changes nothing
  drainMicrotasks();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(BoundedTaskTest, ADetachedTaskStartsAfterItsDelay) {
  bool ran = false, timedOut = false;
  Promise<base::Status> never;
  runDetachedBoundedTask(
      clock,
      [&] {
        ran = true;
        return never.future();
      },
      {}, [&] { timedOut = true; }, 3000, 100);
  clock.advance(99);
  drainMicrotasks();
  EXPECT_FALSE(ran);
  clock.advance(1);
  drainMicrotasks();
  EXPECT_TRUE(ran);
  clock.advance(3000);
  drainMicrotasks();
  EXPECT_TRUE(timedOut);
}

TEST_F(BoundedTaskTest, ExitDispatcherRunsTheRegisteredExitOnce) {
  DesktopSessionExitDispatcher dispatcher(clock);
  EXPECT_FALSE(dispatcher.requestExit());
  int exits = 0;
  auto screen = std::make_unique<QObject>();
  dispatcher.registerExit([&] { ++exits; }, screen.get());
  EXPECT_TRUE(dispatcher.requestExit());
  EXPECT_TRUE(dispatcher.requestExit());  // already scheduled
  EXPECT_EQ(exits, 0);
  clock.advance(0);
  EXPECT_EQ(exits, 1);
  dispatcher.unregisterExit(nullptr);  // not the owner: stays
  EXPECT_TRUE(dispatcher.requestExit());
  clock.advance(0);
  EXPECT_EQ(exits, 2);
  screen.reset();  // gone without unregistering
  EXPECT_FALSE(dispatcher.requestExit());
}

TEST(LoginEntry, ExecHoldsAnyPathAsOneArgumentAndTheFileValidates) {
  struct Row {
    QString path;
    QString exec;
  };
  const Row rows[] = {
      {"/opt/velmora/velmora_remote", "/opt/velmora/velmora_remote"},
      {"/home/a b/it's \"q\" 100% $HOME/velmora_remote",
       "\"/home/a b/it's \\\\\"q\\\\\" 100%% \\\\$HOME/velmora_remote\""},
      {"/tmp/back\\slash/velmora_remote", "\"/tmp/back\\\\\\\\slash/velmora_remote\""},
  };
  test_support::TempDir dir("velmora-entry");
  for (const auto& r : rows) {
    QString text = WindowsStartupService::entryText(r.path);
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + r.exec + QStringLiteral(" --autostart\n")))
        << text.toStdString();
    QString file = QString::fromStdString((dir.path / "velmora_remote.desktop").string());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text.toUtf8());
    out.close();
    std::string checked =
        test_support::command_output("/usr/bin/desktop-file-validate '" + file.toStdString() + "' 2>&1; echo rc=$?");
    EXPECT_EQ(checked, "rc=0\n") << r.path.toStdString();
  }
}

TEST(LoginEntry, StartsHiddenOnlyForTheLoginEntryWithTheTrayPreference) {
  EXPECT_TRUE(WindowsStartupService::shouldStartHidden({"--autostart"}, true));
  EXPECT_FALSE(WindowsStartupService::shouldStartHidden({"--autostart"}, false));
  EXPECT_FALSE(WindowsStartupService::shouldStartHidden({"--AUTOSTART", "--autostart=1"}, true));
  EXPECT_FALSE(WindowsStartupService::shouldStartHidden({}, true));
}

TEST(ControlPortClient, ShutdownServiceSendsTheCommandFrameAndWaitsForTheReply) {
  Clock clock;
  QTcpServer host;
  ASSERT_TRUE(host.listen(QHostAddress::LocalHost, 0));
  QByteArray received;
  QTcpSocket* peer = nullptr;
  QObject::connect(&host, &QTcpServer::newConnection, [&] {
    peer = host.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, [&] { received += peer->readAll(); });
  });
  CaptureServiceClient client(clock, host.serverPort());
  Future<bool> connected = client.connect();
  EXPECT_TRUE(client.connect().sameAs(connected));  // one connect at a time
  ASSERT_TRUE(until([&] { return connected.done(); }));
  ASSERT_TRUE(connected.get());
  Future<void> shutdown = client.shutdownService();
  auto ended = [&] { return shutdown.done(); };
  QByteArray body = "\"ShutdownService\"";
  ASSERT_TRUE(until([&] { return received.size() >= 4 + body.size(); }));
  EXPECT_EQ(received, frameCommand(body));
  EXPECT_EQ(received.left(4), QByteArray::fromHex("11000000"));
  EXPECT_FALSE(ended());
  peer->write(frameCommand("\"Pong\""));
  EXPECT_TRUE(until(ended));
}

TEST(ControlPortClient, NoReplyEndsTheShutdownAfterTwoSecondsAndNoHostFailsTheConnect) {
  Clock clock;
  QTcpServer host;
  ASSERT_TRUE(host.listen(QHostAddress::LocalHost, 0));
  CaptureServiceClient client(clock, host.serverPort());
  Future<bool> connected = client.connect();
  ASSERT_TRUE(until([&] { return connected.done(); }));
  clock.pause();
  Future<void> shutdown = client.shutdownService();
  clock.advance(1999);
  drainMicrotasks();
  EXPECT_FALSE(shutdown.done());
  clock.advance(1);
  EXPECT_TRUE(shutdown.done());
  clock.resume();

  quint16 port = host.serverPort();
  host.close();
  CaptureServiceClient nobody(clock, port);
  Future<bool> refused = nobody.connect();
  ASSERT_TRUE(until([&] { return refused.done(); }));
  EXPECT_FALSE(refused.get());
  EXPECT_TRUE(nobody.shutdownService().done());  // not connected: nothing sent
}

sockaddr_in loopback(quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connection from a child process running as `uid`, held until the other end closes it.
pid_t connect_as(uid_t uid, quint16 port) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (uid != getuid() && setuid(uid) != 0) _exit(2);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  (void)!write(fd, "activate", 8);
  char c;
  while (read(fd, &c, 1) > 0) {
  }
  _exit(0);
}

TEST(SingleInstance, OnlyThisUsersProcessesActivateTheWindow) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  quint16 port = probe.serverPort();
  probe.close();
  SingleInstance first(port);
  ASSERT_TRUE(first.checkSingleInstance());
  SingleInstance second(port);
  EXPECT_FALSE(second.checkSingleInstance());
  int activations = 0;
  QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
  for (auto [uid, expected] : {std::pair<uid_t, int>{65534, 0}, std::pair<uid_t, int>{getuid(), 1}}) {
    if (uid != getuid() && getuid() != 0) continue;
    pid_t child = connect_as(uid, port);
    int status = -1;
    ASSERT_TRUE(until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << uid;
    EXPECT_EQ(activations, expected) << uid;
  }
}

// A listener on the port from a child process running as `uid`, until it is killed; -1 when it
// could not listen.
pid_t listen_as(uid_t uid, quint16 port) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (uid != getuid() && setuid(uid) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) _exit(3);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  bool ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ok) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(SingleInstance, OnlyAListenerOfThisUserIsAnInstanceToDeferTo) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  quint16 port = probe.serverPort();
  probe.close();
  for (auto [uid, first] : {std::pair<uid_t, bool>{65534, true}, std::pair<uid_t, bool>{getuid(), false}}) {
    if (uid != getuid() && getuid() != 0) continue;
    pid_t squatter = listen_as(uid, port);
    ASSERT_GT(squatter, 0) << uid;
    SingleInstance app(port);
    EXPECT_EQ(app.checkSingleInstance(), first) << uid;
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
  }
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<QQuickWindow>();
    root = std::make_unique<AppRoot>(runner.context(), nullptr, nullptr, testing::standInPortsOf);
    desktop = &root->desktopWindow();
    desktop->setProcessExit([this](int code) { exits.push_back(code); });
  }
  void TearDown() override {
    root.reset();
    window.reset();
  }
  void close() {
    QCloseEvent event;
    QCoreApplication::sendEvent(window.get(), &event);
  }
  Clock clock;
  testing::TestRunnerContext runner{clock};
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<AppRoot> root;
  DesktopWindow* desktop = nullptr;
  std::vector<int> exits;
};

TEST_F(DesktopWindowTest, AnOpenRemoteScreenTakesTheCloseAndRunsItsExitOnce) {
  desktop->initDesktopWindow(window.get(), false);
  ASSERT_FALSE(desktop->trayReady());  // offscreen: no tray
  clock.pause();
  int exitsRun = 0;
  QObject screen;
  root->viewer().sessionExits().registerExit([&] { ++exitsRun; }, &screen);
  close();
  close();  // before the first exit ran
  clock.advance(0);
  EXPECT_EQ(exitsRun, 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(exits.empty());
  root->viewer().sessionExits().unregisterExit(&screen);
  close();  // no remote screen, no tray: the program ends
  drainMicrotasks();
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DesktopWindowTest, ExitEndsTheProgramWhenTheHostNeverAnswers) {
  QTcpServer host;  // takes the connection and the command, answers nothing
  ASSERT_TRUE(host.listen(QHostAddress::LocalHost, 0));
  QByteArray received;
  QObject::connect(&host, &QTcpServer::newConnection, [&] {
    auto* peer = host.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, [&received, peer] { received += peer->readAll(); });
  });
  desktop->setControlPort(host.serverPort());
  desktop->initDesktopWindow(window.get(), true);
  clock.pause();
  desktop->exitAppAndStopService();
  ASSERT_TRUE(until([&] { return !received.isEmpty(); }));
  EXPECT_EQ(received, frameCommand("\"ShutdownService\""));
  clock.advance(1999);
  drainMicrotasks();
  EXPECT_TRUE(exits.empty());
  clock.advance(1);  // the reply's 2 s are over; tray and close steps follow at once
  drainMicrotasks();
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace app
