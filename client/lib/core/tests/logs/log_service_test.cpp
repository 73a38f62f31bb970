// The client's log file: the day's file and its rotation at midnight (paused client clock), the
// clean-up, the collection for diagnostics and the upload to the relay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "logging/log.h"
#include "logging/setup.h"

#include "app_test_support.h"
#include "clock.h"
#include "app_log.h"
#include "app_settings.h"
#include "crash_service.h"
#include "log_service.h"
#include "preferences.h"
#include "test_relay.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using testing::pump;
using testing::readText;

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

void setAge(const QString& path, int secondsAgo) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.pause(); }
  QString folder() const { return QString::fromStdString(dir.path.string()) + QStringLiteral("/logs"); }
  test_support::TempDir dir;
  Clock clock;
};

TEST_F(LogServiceTest, TheFirstLineAfterMidnightGoesToTheNewDaysFileAfterTheRotationLine) {
  QDir().mkpath(folder());
  const QDateTime now = clock.currentDateTime();
  const QDate newDay = now.date().addDays(1);
  auto name = [&](int daysBefore, const char* role) {
    return newDay.addDays(-daysBefore).toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('-') + QLatin1String(role) +
           QStringLiteral(".log");
  };
  auto at = [&](const QString& n) { return folder() + QLatin1Char('/') + n; };
  writeFile(at(name(7, "client")), "seven days before the new day\n");
  writeFile(at(name(6, "client")), "six days before\n");
  writeFile(at(name(7, "host")), "the host's, as old\n");
  writeFile(at(QStringLiteral("input_helper.log")), "another program's\n");
  writeFile(at(QStringLiteral("velmora-host.log.") + name(9, "x")), "the host service's\n");
  // An old date on a link: not a plain file, so neither it nor what it names is touched.
  const QString outside = QString::fromStdString(dir.path.string()) + QStringLiteral("/outside.log");
  writeFile(outside, "kept\n");
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(at(name(30, "client"))).constData()),
            0);

  LogService log(folder(), &clock);
  log.initialize();
  ASSERT_TRUE(log.initialized());
  const QString today = log.currentFilePath();
  EXPECT_EQ(QFileInfo(today).fileName(),
            now.date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("-client.log"));
  const std::int64_t toMidnight = now.msecsTo(QDateTime(newDay, QTime(0, 0)));
  clock.advance(toMidnight - 1);
  log.info(QStringLiteral("Test"), QStringLiteral("last line of the day"));
  clock.advance(1 + 5000);
  log.info(QStringLiteral("Test"), QStringLiteral("first line of the new day"));
  log.flush();

  EXPECT_TRUE(readText(today).endsWith(QStringLiteral("[INFO] [Test] last line of the day\n")));
  const QStringList lines = readText(log.currentFilePath()).trimmed().split(QLatin1Char('\n'));
  // The rotation line, the old files it removed, then the line.
  ASSERT_EQ(lines.size(), 4) << readText(log.currentFilePath()).toStdString();
  const QString stamp =
      QLatin1Char('[') + newDay.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:05.000] ");
  EXPECT_EQ(lines[0], stamp + QStringLiteral("[INFO] [LogService] Log file rotated for new day: ") +
                          newDay.toString(QStringLiteral("yyyy-MM-dd")));
  const QStringList removed{lines[1], lines[2]};
  for (const char* role : {"client", "host"})
    EXPECT_TRUE(removed.contains(stamp + QStringLiteral("[INFO] [LogService] Deleted old log file: ") + name(7, role)))
        << role;
  EXPECT_EQ(lines[3], stamp + QStringLiteral("[INFO] [Test] first line of the new day"));

  EXPECT_FALSE(QFile::exists(at(name(7, "client"))));
  EXPECT_FALSE(QFile::exists(at(name(7, "host"))));
  EXPECT_TRUE(QFile::exists(at(name(6, "client"))));
  EXPECT_TRUE(QFile::exists(at(QStringLiteral("input_helper.log"))));
  EXPECT_TRUE(QFile::exists(at(QStringLiteral("velmora-host.log.") + name(9, "x"))));
  EXPECT_TRUE(QFileInfo(at(name(30, "client"))).isSymLink());
  EXPECT_EQ(readText(outside), QStringLiteral("kept\n"));
}

TEST_F(LogServiceTest, OutsideTextIsEscapedAndCutAsOnTheHost) {
  LogService log(folder(), &clock);
  log.initialize();
  log.warning(QStringLiteral("Tag"), QStringLiteral("a\nb\r\x1b[31mc\tend"));
  log.error(QStringLiteral("Tag"), QString(20000, QLatin1Char('x')));
  log.flush();
  const QString text = readText(log.currentFilePath());
  EXPECT_TRUE(text.contains(QStringLiteral("[WARN] [Tag] a\\nb\\r\\x1b[31mc\tend\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] [Tag] ") + QString(16384, QLatin1Char('x')) +
                            QStringLiteral("... (20000 bytes)\n")));
}

// The libraries below the app (the WebRTC adapter) log through the structured logger.
TEST_F(LogServiceTest, TheStructuredLoggersRecordsReachTheFileAtInfoAndAbove) {
  LogService log(folder(), &clock);
  log.initialize();
  log.receiveQtMessages();
  logging::ScopedPipeline pipeline(logging::Filter::parse("trace").value(), {LogService::structuredSink()});
  VLOG_INFO("RemoteSession", "{}", "Connected\nforged");
  VLOG_DEBUG("RemoteSession", "{}", "finer, not written");
  VLOG_WARN("ConnectionManager", "{}", "a warning");
  std::thread([] { VLOG_ERROR("ConnectionService", "{}", "from another thread"); }).join();
  ASSERT_TRUE(pump([&] {
    log.flush();
    return readText(log.currentFilePath()).contains(QStringLiteral("from another thread"));
  }));
  const QString text = readText(log.currentFilePath());
  EXPECT_TRUE(text.contains(QStringLiteral("[INFO] [RemoteSession] Connected\\nforged\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("[WARN] [ConnectionManager] a warning\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] [ConnectionService] from another thread\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("finer")));
}

Q_LOGGING_CATEGORY(lcTestService, "TestService")

TEST_F(LogServiceTest, QtMessagesReachTheFileUnderTheirCategoryUntilTheServiceGoes) {
  const QtMessageHandler before = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(before);
  QString text;
  {
    LogService log(folder(), &clock);
    log.initialize();
    log.receiveQtMessages();
    qCInfo(lcTestService) << "an info\nforged";
    qCDebug(lcTestService) << "a debug line, not written";
    qCCritical(lcTestService) << "a critical";
    std::thread([] { qWarning("from another thread"); }).join();
    ASSERT_TRUE(pump([&] {
      log.flush();
      return readText(log.currentFilePath()).contains(QStringLiteral("from another thread"));
    }));
    text = readText(log.currentFilePath());
  }
  EXPECT_TRUE(text.contains(QStringLiteral("[INFO] [TestService] an info\\nforged\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] [TestService] a critical\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("[WARN] [Qt] from another thread\n")));
  EXPECT_FALSE(text.contains(QStringLiteral("not written")));
  // Gone with its service: the handler before it is back.
  EXPECT_EQ(qInstallMessageHandler(nullptr), before);
  qInstallMessageHandler(before);
}

// The app's own lines, each under its tag, from any thread. Debug lines follow their category:
// a tag's own starts off, its trace category on, and the logging rules switch either.
TEST_F(LogServiceTest, TheAppsLinesReachTheFileAtTheirLevelsUnderTheirTags) {
  LogService log(folder());
  log.initialize();
  log.receiveQtMessages();
  logs::debug(QStringLiteral("HostService"), QStringLiteral("Added ICE candidate, not written"));
  logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> / (from splash)"));
  logs::info(QStringLiteral("Main"), QStringLiteral("Application starting..."));
  logs::warning(QStringLiteral("ScreenAwake"), QStringLiteral("a warning\nforged"));
  logs::error(QStringLiteral("Router"), QStringLiteral("an error"));
  qDebug("Qt's own debug message, not written");
  QLoggingCategory::setFilterRules(
      QStringLiteral("velmora.app.HostService.debug=true\n"
                     "velmora.trace.ROUTER.debug=false"));
  logs::debug(QStringLiteral("HostService"), QStringLiteral("Added ICE candidate"));
  logs::trace(QStringLiteral("ROUTER"), QStringLiteral("switched off, not written"));
  QLoggingCategory::setFilterRules({});
  std::thread([] { logs::info(QStringLiteral("FileService"), QStringLiteral("from another thread")); }).join();
  ASSERT_TRUE(pump([&] {
    log.flush();
    return readText(log.currentFilePath()).contains(QStringLiteral("from another thread"));
  }));
  const QString text = readText(log.currentFilePath());
  for (const char* line :
       {"] [DEBUG] [ROUTER] -> / (from splash)\n", "] [INFO] [Main] Application starting...\n",
        "] [WARN] [ScreenAwake] a warning\\nforged\n", "] [ERROR] [Router] an error\n",
        "] [DEBUG] [HostService] Added ICE candidate\n", "] [INFO] [FileService] from another thread\n"})
    EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("not written")));
  EXPECT_FALSE(text.contains(QStringLiteral("velmora.")));
}

// An exception that escapes a worker thread ends the process: its crash lines are in the file
// first, though the file's own thread never runs again.
TEST_F(LogServiceTest, ATerminateOnAWorkerThreadLeavesItsCrashLinesInTheFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child writes to this test's folder
  LogService log(folder());
  log.initialize();
  log.receiveQtMessages();
  EXPECT_DEATH(
      {
        Preferences prefs(folder() + QStringLiteral("/store"), false);
        SettingsNotifier settings(prefs);
        CrashService crashes(settings, prefs, log);
        QQmlEngine engine;
        installCrashHooks(engine, crashes);
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      "");
  const QString text = readText(log.currentFilePath());
  EXPECT_TRUE(text.contains(QStringLiteral("] [ERROR] [CrashService] CRASH: worker failed\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("] [ERROR] [CrashService] Context: std::terminate\n")));
}

TEST_F(LogServiceTest, WithoutAFolderLinesGoToTheTerminal) {
  const QString file = QString::fromStdString(dir.path.string()) + QStringLiteral("/a-file");
  writeFile(file, "x");
  LogService log(file + QStringLiteral("/logs"), &clock);  // cannot be made: a file is in the way
  ::testing::internal::CaptureStderr();
  log.initialize();
  log.warning(QStringLiteral("Tag"), QStringLiteral("to the console\nescaped"));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log.initialized());
  EXPECT_NE(out.find("Failed to initialize LogService: "), std::string::npos) << out;
  EXPECT_NE(out.find("[WARN] [Tag] to the console\\nescaped\n"), std::string::npos) << out;
}

TEST_F(LogServiceTest, FolderFromProgramDataElseTheUsersStateFolderMadePrivate) {
  const std::string base = dir.path.string();
  struct Case {
    std::optional<std::string> programData, state, home;
    QString expected;
  } cases[] = {
      {base + "/pd", base + "/st", base + "/h", QString::fromStdString(base + "/pd/VelmoraRemote/logs")},
      {std::string(), base + "/st", base + "/h", QString::fromStdString(base + "/st/VelmoraRemote/logs")},
      {std::nullopt, std::nullopt, base + "/h", QString::fromStdString(base + "/h/.local/state/VelmoraRemote/logs")},
      {std::nullopt, std::string("relative"), base + "/h",
       QString::fromStdString(base + "/h/.local/state/VelmoraRemote/logs")},
  };
  for (const Case& c : cases) {
    test_support::ScopedEnv pd("ProgramData", c.programData), st("XDG_STATE_HOME", c.state), home("HOME", c.home);
    EXPECT_EQ(LogService::defaultFolder(), c.expected);
    LogService log({}, &clock);
    log.initialize();
    EXPECT_EQ(log.folder(), c.expected);
    struct stat s {};
    ASSERT_EQ(::stat(QFile::encodeName(c.expected).constData(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u) << c.expected.toStdString();
    ASSERT_EQ(::stat(QFile::encodeName(log.currentFilePath()).constData(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
  }
}

TEST_F(LogServiceTest, CollectionTakesTheNewestLogFilesWithinTheirLimits) {
  struct File {
    const char* name;
    qsizetype chars;
    int age;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<const char*> taken;
  } cases[] = {
      {"one huge file: only its end", {{"2030-01-01-client.log", 5000000, 0}}, {"2030-01-01-client.log"}},
      {"four of 1,200,000: the first three fit, the fourth ends the collection",
       {{"a.log", 1200000, 40}, {"b.log", 1200000, 30}, {"c.log", 1200000, 20}, {"d.log", 1200000, 10}},
       {"d.log", "c.log", "b.log"}},
      {"every .log, newest first, nothing else",
       {{"input_helper.log", 10, 5}, {"gamestream-video.log", 10, 1}, {"notes.txt", 10, 0}},
       {"gamestream-video.log", "input_helper.log"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString f = folder() + QString::number(++n);
    QDir().mkpath(f);
    for (const File& file : c.files) {
      QByteArray body(file.chars, 'x');
      body.replace(0, 5, "start");
      body.replace(body.size() - 3, 3, "end");
      writeFile(f + QLatin1Char('/') + QLatin1String(file.name), body);
      setAge(f + QLatin1Char('/') + QLatin1String(file.name), file.age);
    }
    LogService log(f, &clock);  // not initialised: nothing of its own in the folder
    std::vector<DiagnosticLogFile> got = log.collectDiagnosticLogs();
    ASSERT_EQ(got.size(), c.taken.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].name, QLatin1String(c.taken[i]));
    if (n == 1) {
      EXPECT_EQ(got[0].content.size(), 1048576);
      EXPECT_TRUE(got[0].content.endsWith(QStringLiteral("xend")));
      EXPECT_FALSE(got[0].content.startsWith(QStringLiteral("start")));
    }
  }
}

TEST_F(LogServiceTest, CollectionSkipsLinksFifosAndDevicesNamedLog) {
  QDir().mkpath(folder());
  const QString secret = QString::fromStdString(dir.path.string()) + QStringLiteral("/secret.txt");
  writeFile(secret, "not a log");
  auto at = [&](const char* n) { return QFile::encodeName(folder() + QLatin1Char('/') + QLatin1String(n)); };
  ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(), at("link.log").constData()), 0);
  ASSERT_EQ(::mkfifo(at("fifo.log").constData(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("zero.log").constData()), 0);
  writeFile(folder() + QStringLiteral("/real.log"), "a real log\n");
  LogService log(folder(), &clock);
  std::vector<DiagnosticLogFile> got = log.collectDiagnosticLogs();  // a FIFO would block here
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, QStringLiteral("real.log"));
}

class LogUploadTest : public LogServiceTest {
 protected:
  QString token() {
    messages::Value v = relay.json("POST", "/test/log-upload-token", R"({"request_id":"req-1"})");
    return QString::fromStdString(v.find("upload_token")->as_string());
  }
  std::optional<bool> upload(const QString& server, const QString& url, const QString& token) {
    std::optional<bool> result;
    log.uploadDiagnosticsFor(server, url, token, QStringLiteral("req-1"), [&](bool ok) { result = ok; });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result;
  }
  QString text() {
    log.flush();
    return readText(log.currentFilePath());
  }
  testing::TestRelay relay;
  LogService log{folder(), &clock};
};

TEST_F(LogUploadTest, UploadedOnceWithItsTokenThenRejected) {
  ASSERT_TRUE(relay.ok());
  log.initialize();
  log.info(QStringLiteral("Test"), QStringLiteral("something to send"));
  const QString t = token();
  const QString url = relay.url() + QStringLiteral("/api/logs/upload?sig=do-not-log");
  EXPECT_EQ(upload(relay.url(), url, t), true);
  EXPECT_TRUE(text().contains(QStringLiteral("[INFO] [LogService] Diagnostic logs uploaded: req-1")));
  messages::Value uploads = relay.json("GET", "/test/log-uploads");
  ASSERT_TRUE(uploads.is_array());
  ASSERT_EQ(uploads.as_array().size(), 1u);
  const messages::Value& body = uploads.as_array()[0];
  EXPECT_EQ(body.find("request_id")->as_string(), "req-1");
  EXPECT_FALSE(body.find("device_name")->as_string().empty());
  const messages::Value& files = *body.find("files");
  ASSERT_EQ(files.as_array().size(), 1u);
  EXPECT_EQ(QString::fromStdString(files.as_array()[0].find("name")->as_string()),
            QFileInfo(log.currentFilePath()).fileName());
  EXPECT_NE(files.as_array()[0].find("content")->as_string().find("something to send"), std::string::npos);

  EXPECT_EQ(upload(relay.url(), url, t), false);  // the token was single-use
  EXPECT_TRUE(
      text().contains(QStringLiteral("[ERROR] [LogService] Diagnostic log upload failed: Log upload rejected (403)")));
  // A 3xx is an answer, not a way elsewhere: the upload is not sent on to the Location.
  relay.fail("/api/logs/upload", 307, 1, relay.url().toStdString() + "/api/logs/elsewhere");
  EXPECT_EQ(upload(relay.url(), url, token()), false);
  EXPECT_TRUE(text().contains(QStringLiteral("Diagnostic log upload failed: Log upload rejected (307)")));
  EXPECT_EQ(relay.count("/api/logs/elsewhere"), 0u);
  EXPECT_FALSE(text().contains(QStringLiteral("do-not-log")));
  EXPECT_FALSE(text().contains(t));
}

TEST_F(LogUploadTest, OnlyToTheServersOriginOverASecureTransport) {
  ASSERT_TRUE(relay.ok());
  log.initialize();
  const QString other = QStringLiteral("http://127.0.0.1:") + QString::number(std::stoi(relay.port()) + 1);
  struct Case {
    QString server, url;
    const char* why;
  } cases[] = {
      {relay.url(), other + QStringLiteral("/api/logs/upload"), "is not on the server's origin"},
      {relay.url(), QStringLiteral("http://localhost:") + QString::fromStdString(relay.port()) + QStringLiteral("/x"),
       "is not on the server's origin"},
      {QStringLiteral("http://192.0.2.1"), QStringLiteral("http://192.0.2.1/api/logs/upload"),
       "refusing insecure transport"},
      {relay.url(), QStringLiteral("not a url"), "not a valid URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload(c.server, c.url, token()), false) << c.url.toStdString();
    EXPECT_TRUE(text().contains(QStringLiteral("Diagnostic log upload failed: ")));
    EXPECT_TRUE(text().contains(QLatin1String(c.why))) << c.why;
  }
  EXPECT_EQ(relay.count("/api/logs/upload"), 0u);
}

}  // namespace
}  // namespace app
