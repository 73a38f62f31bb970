// The preferences store and the settings record, against a real Secret Service (gnome-keyring in
// a D-Bus session of the test's own) or with none at all.
#include <sys/stat.h>

#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "app_settings.h"
#include "log_service.h"
#include "preferences.h"
#include "test_support/command.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using testing::pump;

bool haveSecretService() { return qEnvironmentVariable("VELMORA_TEST_KEYRING") == QLatin1String("1"); }

std::string lookup(const std::string& key) {
  return test_support::command_output("secret-tool lookup server VelmoraRemote user " + key + " 2>/dev/null");
}

unsigned mode(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::optional<QString> readSecretNow(Preferences& p, const QString& key) {
  bool done = false;
  std::optional<QString> value;
  p.readSecret(key, [&](std::optional<QString> v) {
    value = v;
    done = true;
  });
  EXPECT_TRUE(pump([&] { return done; }));
  return value;
}

void writeSecretNow(Preferences& p, const QString& key, const QString& value) {
  bool done = false;
  p.writeSecret(key, value, [&](bool) { done = true; });
  EXPECT_TRUE(pump([&] { return done; }));
}

QString iniText(Preferences& p) {
  p.sync();
  return testing::readText(p.iniPath());
}

class PreferencesTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  QString folder() const { return QString::fromStdString(dir.path.string()) + QStringLiteral("/VelmoraRemote"); }
};

TEST_F(PreferencesTest, SecretsGoToTheSecretServiceAndNeverIntoTheIni) {
  if (!haveSecretService()) GTEST_SKIP() << "run through with_keyring.sh";
  Preferences prefs(folder());
  prefs.setValue(QStringLiteral("serverUrl"), QStringLiteral("https://example.test"));
  writeSecretNow(prefs, QStringLiteral("auth_access_token"), QStringLiteral("tok-123"));
  EXPECT_EQ(lookup("auth_access_token"), "tok-123");
  EXPECT_FALSE(prefs.usingFallback());
  QString ini = iniText(prefs);
  EXPECT_TRUE(ini.contains(QStringLiteral("serverUrl")));
  EXPECT_FALSE(ini.contains(QStringLiteral("tok-123")));
  EXPECT_EQ(mode(prefs.iniPath()), 0600u);
  EXPECT_EQ(mode(folder()), 0700u);
  EXPECT_FALSE(QFile::exists(prefs.secretFallbackPath()));
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_access_token")), QStringLiteral("tok-123"));

  bool removed = false;
  prefs.removeSecret(QStringLiteral("auth_access_token"), [&] { removed = true; });
  ASSERT_TRUE(pump([&] { return removed; }));
  EXPECT_EQ(lookup("auth_access_token"), "");
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_access_token")), std::nullopt);
}

TEST_F(PreferencesTest, APlainIniSecretIsReadThenMoved) {
  {
    QSettings old(folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    old.setValue(QStringLiteral("auth_refresh_token"), QStringLiteral("r-plain"));
    old.setValue(QStringLiteral("bitrate"), 8000);
  }
  Preferences prefs(folder(), haveSecretService());
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_refresh_token")), QStringLiteral("r-plain"));
  // The move is queued behind the read: one more read waits for it.
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_refresh_token")), QStringLiteral("r-plain"));
  QString ini = iniText(prefs);
  EXPECT_FALSE(ini.contains(QStringLiteral("r-plain")));
  EXPECT_TRUE(ini.contains(QStringLiteral("bitrate")));
  if (haveSecretService())
    EXPECT_EQ(lookup("auth_refresh_token"), "r-plain");
  else
    EXPECT_TRUE(testing::readText(prefs.secretFallbackPath()).contains(QStringLiteral("r-plain")));
}

// No Secret Service (the test runs without a session bus): a 0600 file beside the INI and one
// WARN in the log, however many secrets are written.
TEST_F(PreferencesTest, WithoutASecretServiceSecretsGoToAPrivateFileWithOneWarning) {
  if (haveSecretService()) GTEST_SKIP() << "needs a process without a Secret Service";
  test_support::ScopedEnv programData("ProgramData", dir.path.string());
  LogService logFile;
  logFile.initialize();
  logFile.receiveQtMessages();
  Preferences prefs(folder());
  writeSecretNow(prefs, QStringLiteral("auth_access_token"), QStringLiteral("tok-file"));
  writeSecretNow(prefs, QStringLiteral("saved_pin_dev1"), QStringLiteral("4321"));
  EXPECT_TRUE(prefs.usingFallback());
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_access_token")), QStringLiteral("tok-file"));
  EXPECT_EQ(mode(prefs.secretFallbackPath()), 0600u);
  EXPECT_TRUE(testing::readText(prefs.secretFallbackPath()).contains(QStringLiteral("tok-file")));
  EXPECT_FALSE(iniText(prefs).contains(QStringLiteral("tok-file")));
  logFile.flush();
  QString lines = testing::readText(logFile.currentFilePath());
  EXPECT_EQ(lines.count(QStringLiteral("[WARN] [Preferences] Secret Service unavailable")), 1) << lines.toStdString();
}

// The Secret Service's answer, a refusal (no session bus) or a value, ends the operation's
// deadline: left running, it finished the operation a second time seconds later, removing the
// queue's next operation or one that was no longer there.
TEST_F(PreferencesTest, AnAnsweredSecretLeavesNoDeadlineRunning) {
  Preferences prefs(folder());
  writeSecretNow(prefs, QStringLiteral("auth_access_token"), QStringLiteral("tok-1"));
  EXPECT_EQ(readSecretNow(prefs, QStringLiteral("auth_access_token")), QStringLiteral("tok-1"));
  EXPECT_EQ(prefs.usingFallback(), !haveSecretService());
  for (const QTimer* timer : prefs.findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive());
}

class SettingsTest : public PreferencesTest {};

TEST_F(SettingsTest, DefaultsStoredValuesAndTheTurnServerAlwaysOff) {
  {
    QSettings old(folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    old.setValue(QStringLiteral("useTurnServer"), true);
    old.setValue(QStringLiteral("bitrate"), 20000);
    old.setValue(QStringLiteral("preferredCodec"), QStringLiteral("av1"));
    old.setValue(QStringLiteral("alwaysOnEnabled"), false);
  }
  Preferences prefs(folder(), haveSecretService());
  SettingsNotifier settings(prefs);
  EXPECT_EQ(settings.state().bitrate, 20000);  // plain values at once, before the PIN is read
  ASSERT_TRUE(pump([&] { return settings.loaded(); }));
  const AppSettings& s = settings.state();
  EXPECT_FALSE(s.useTurnServer);
  EXPECT_EQ(s.bitrate, 20000);
  EXPECT_EQ(s.preferredCodec, QStringLiteral("av1"));
  EXPECT_FALSE(s.alwaysOnEnabled);
  EXPECT_EQ(s.streamFps, 60);
  EXPECT_EQ(s.serverUrl, QString::fromUtf8(kDefaultServerUrl));
  EXPECT_EQ(s.devicePin, std::nullopt);
  EXPECT_EQ(s.stunHosts, defaultStunHosts());
  // Saved back as false.
  ASSERT_TRUE(pump([&] { return prefs.boolean(QStringLiteral("useTurnServer")) == false; }));
}

TEST_F(SettingsTest, StunHostsComeFromTheFileAsAListOrOneTextAndAreNeverWrittenBack) {
  for (const QVariant& stored :
       {QVariant(QStringList{"127.0.0.1", " stun.example "}), QVariant("127.0.0.1, stun.example,")}) {
    {
      QSettings file(folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
      file.setValue(QStringLiteral("stunHosts"), stored);
    }
    Preferences prefs(folder(), haveSecretService());
    SettingsNotifier settings(prefs);
    ASSERT_TRUE(pump([&] { return settings.loaded(); }));
    EXPECT_EQ(settings.state().stunHosts, (QStringList{"127.0.0.1", "stun.example"}));
    settings.setClipboardSync(false);
    EXPECT_EQ(prefs.value(QStringLiteral("stunHosts")), stored);
  }
}

TEST_F(SettingsTest, ChangesSurviveARestartAndAPinCannotBeClearedByACopy) {
  {
    Preferences prefs(folder(), haveSecretService());
    SettingsNotifier settings(prefs);
    ASSERT_TRUE(pump([&] { return settings.loaded(); }));
    settings.setStreamQuality(5000, 30, QStringLiteral("1080p"));
    settings.setClipboardSync(false);
    settings.setDevicePin(QStringLiteral("2468"));
    settings.setDevicePin(std::nullopt);  // none keeps the old PIN
    EXPECT_EQ(settings.state().devicePin, QStringLiteral("2468"));
    EXPECT_EQ(readSecretNow(prefs, QStringLiteral("devicePin")), QStringLiteral("2468"));
    EXPECT_FALSE(iniText(prefs).contains(QStringLiteral("2468")));
    if (haveSecretService()) EXPECT_EQ(lookup("devicePin"), "2468");
  }
  Preferences prefs(folder(), haveSecretService());
  SettingsNotifier again(prefs);
  ASSERT_TRUE(pump([&] { return again.loaded(); }));
  EXPECT_EQ(again.state().bitrate, 5000);
  EXPECT_EQ(again.state().streamFps, 30);
  EXPECT_EQ(again.state().streamResolution, QStringLiteral("1080p"));
  EXPECT_FALSE(again.state().clipboardSync);
  EXPECT_EQ(again.state().devicePin, QStringLiteral("2468"));
}

// The file is written when a value changes, not at each start or at a store of the same value.
TEST_F(SettingsTest, TheFileIsRewrittenOnlyWhenAValueChanges) {
  const QString ini = folder() + QStringLiteral("/settings.ini");
  auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(ini).constData(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  };
  auto start = [&](const std::function<void(Preferences&, SettingsNotifier&)>& act) {
    Preferences prefs(folder(), haveSecretService());
    SettingsNotifier settings(prefs);
    EXPECT_TRUE(pump([&] { return settings.loaded(); }));
    act(prefs, settings);
    pump([] { return false; }, std::chrono::milliseconds(50));  // the queued write, if any
  };
  start([](Preferences& prefs, SettingsNotifier& settings) {
    settings.setClipboardSync(false);
    prefs.setValue(QStringLiteral("my_public_access_id"), QStringLiteral("123456789"));
    prefs.setValue(QStringLiteral("count"), 7);
  });
  const auto written = stamp();
  struct Step {
    const char* what;
    std::function<void(Preferences&, SettingsNotifier&)> act;
    bool rewrites;
  } steps[] = {
      {"a start", [](Preferences&, SettingsNotifier&) {}, false},
      {"the same values stored again",
       [](Preferences& prefs, SettingsNotifier& settings) {
         settings.setClipboardSync(false);
         settings.setAlwaysOnEnabled(settings.state().alwaysOnEnabled);
         prefs.setValue(QStringLiteral("my_public_access_id"), QStringLiteral("123456789"));
         prefs.setValue(QStringLiteral("count"), 7);
         prefs.remove(QStringLiteral("absent"));
       },
       false},
      {"a changed value", [](Preferences& prefs, SettingsNotifier&) { prefs.setValue("count", 8); }, true},
  };
  auto before = written;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.rewrites) ::usleep(20000);  // a later mtime, whatever the file system's grain
    start(step.act);
    const auto after = stamp();
    EXPECT_EQ(after != before, step.rewrites);
    before = after;
  }
  Preferences prefs(folder(), haveSecretService());
  EXPECT_EQ(prefs.integer(QStringLiteral("count")), 8);
}

TEST_F(SettingsTest, AChangeMadeWhileLoadingIsKeptOnTopOfTheStoredValues) {
  {
    QSettings old(folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    old.setValue(QStringLiteral("bitrate"), 12345);
  }
  Preferences prefs(folder(), haveSecretService());
  SettingsNotifier settings(prefs);
  settings.setAlwaysOnEnabled(false);  // before the PIN has been read
  ASSERT_TRUE(pump([&] { return settings.loaded(); }));
  EXPECT_FALSE(settings.state().alwaysOnEnabled);
  EXPECT_EQ(settings.state().bitrate, 12345);
  ASSERT_TRUE(pump([&] { return prefs.boolean(QStringLiteral("alwaysOnEnabled")) == false; }));
  EXPECT_EQ(prefs.integer(QStringLiteral("bitrate")), 12345);
}

TEST_F(SettingsTest, VelmoraServerSetsTheServerForOneRunAndTheStoredSettingStays) {
  {
    QSettings old(folder() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    old.setValue(QStringLiteral("serverUrl"), QStringLiteral("https://stored.example"));
  }
  {
    test_support::ScopedEnv server("VELMORA_SERVER", "https://127.0.0.1:4443");
    Preferences prefs(folder(), haveSecretService());
    SettingsNotifier settings(prefs);
    EXPECT_EQ(settings.serverUrl(), QStringLiteral("https://127.0.0.1:4443"));
    ASSERT_TRUE(pump([&] { return settings.loaded(); }));
    settings.setClipboardSync(false);  // a save
    EXPECT_EQ(prefs.string(QStringLiteral("serverUrl")), QStringLiteral("https://stored.example"));
  }
  for (const char* unset : {"", "  "}) {
    test_support::ScopedEnv server("VELMORA_SERVER", unset);
    Preferences prefs(folder(), haveSecretService());
    SettingsNotifier settings(prefs);
    EXPECT_EQ(settings.serverUrl(), QStringLiteral("https://stored.example")) << "VELMORA_SERVER='" << unset << "'";
    EXPECT_FALSE(settings.state().clipboardSync);
  }
}

}  // namespace
}  // namespace app
