// The update button's hand-off against the host service's own request handling, run by the test
// in place of the service's supervision loop, with the client clock paused.
#include "update_service.h"
#include "settings_screen_model.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/recording_runner.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "clock.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "update/update_request.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the requests folder is root's";
    ASSERT_TRUE(platform::ensure_product_dir());
    ASSERT_TRUE(update::prepare_requests_folder(platform::requests_dir()));
    update::LAST_UPDATE_ACCEPTED.reset();
    update::UPDATE_IN_PROGRESS = false;
    runner = std::make_shared<platform::RecordingRunner>();
    service.setRunner(runner);
    clock.pause();
  }

  fs::path requests() const { return platform::requests_dir(); }
  // The service's look at the folder; `failure` is what its update run writes, if anything.
  void serviceLooks(std::optional<std::string> failure) {
    update::apply_update_request(
        [failure](fs::path, fs::path dir) {
          if (failure) (void)platform::write_file_atomic(dir / "update.failed", *failure, 0644);
        },
        [] { return std::optional<uid_t>(0); });
  }
  // Moves the clock on in poll steps until the run ends or `ms` passed.
  void run(Future<base::Status>& f, std::int64_t ms) {
    for (std::int64_t t = 0; t < ms && !f.done(); t += kUpdatePollMs) {
      clock.advance(kUpdatePollMs);
      drainMicrotasks();
    }
  }

  test_support::TempDir data{"velmora-update"};
  test_support::ScopedEnv programData{"ProgramData", data.path.string()};
  std::shared_ptr<platform::RecordingRunner> runner;
  Clock clock;
  UpdateService service{clock};
  std::vector<QString> statuses;
  std::function<void(const QString&)> status = [this](const QString& s) { statuses.push_back(s); };
};

TEST_F(UpdateTest, AnAcceptedRequestEndsWithTheFailureItsRunWrites) {
  Future<base::Status> f = service.downloadAndInstallUpdate(status);
  ASSERT_TRUE(fs::exists(requests() / "update.request"));
  EXPECT_EQ(fs::status(requests() / "update.request").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  serviceLooks("secure update failed: manifest signature mismatch");
  run(f, 1000);
  ASSERT_TRUE(f.done());
  EXPECT_EQ(f.get().error(), "secure update failed: manifest signature mismatch");
  EXPECT_EQ(statuses,
            (std::vector<QString>{
                "Requesting secure background update...", "Waiting for the host service to accept the update...",
                "Downloading and verifying the signed update. Installation will start automatically..."}));
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
  EXPECT_EQ(runner->calls(), (std::vector<std::vector<std::string>>{{platform::systemctl_path(), "--no-ask-password",
                                                                     "start", "VelmoraHostService.service"}}));
}

TEST_F(UpdateTest, AnAcceptedRequestWithoutAnyWordFor240SecondsEnds) {
  Future<base::Status> f = service.downloadAndInstallUpdate(status);
  serviceLooks(std::nullopt);
  run(f, 240'000);
  EXPECT_FALSE(f.done());
  run(f, 200);
  ASSERT_TRUE(f.done());
  EXPECT_EQ(f.get().error(), "update service stopped responding");
}

TEST_F(UpdateTest, WithoutTheServiceTheRequestIsWithdrawnAt12Seconds) {
  Future<base::Status> f = service.downloadAndInstallUpdate(status);
  run(f, 11'900);
  EXPECT_FALSE(f.done());
  EXPECT_TRUE(fs::exists(requests() / "update.request"));
  run(f, 200);
  ASSERT_TRUE(f.done());
  EXPECT_EQ(f.get().error(), "host service did not accept the update within 12 seconds");
  EXPECT_FALSE(fs::exists(requests() / "update.request"));
}

TEST_F(UpdateTest, AnAcceptanceLeftByAnotherUserIsNotBelieved) {
  Future<base::Status> f = service.downloadAndInstallUpdate(status);
  auto text = platform::read_regular_file(requests() / "update.request");
  ASSERT_TRUE(text);
  const std::string nonce = text->substr(text->rfind('\n') + 1);
  const fs::path forged = requests() / "update.accepted";
  ASSERT_TRUE(platform::write_file_atomic(forged, "official-update-v3\n" + nonce, 0644));
  ASSERT_EQ(::chown(forged.c_str(), 65534, 65534), 0);
  run(f, 12'100);
  ASSERT_TRUE(f.done());
  EXPECT_EQ(f.get().error(), "host service did not accept the update within 12 seconds");
}

TEST_F(UpdateTest, AStaleFailureFromAnEarlierAttemptIsIgnored) {
  const fs::path old = requests() / "update.failed";
  ASSERT_TRUE(platform::write_file_atomic(old, "old failure", 0644));
  const auto past = fs::last_write_time(old) - std::chrono::seconds(30);
  fs::last_write_time(old, past);
  Future<base::Status> f = service.downloadAndInstallUpdate(status);
  run(f, 1000);
  EXPECT_FALSE(f.done());
}

// The settings screen goes while its update runs: the run ends (here withdrawn after 12 s)
// without touching the screen or telling it anything.
TEST_F(UpdateTest, ASettingsScreenGoneWhileItsUpdateRunsIsLeftAlone) {
  auto* screen = new SettingsScreenModel(&service);
  screen->downloadAndInstallUpdate();
  ASSERT_TRUE(screen->updating());
  EXPECT_EQ(screen->updateStatus(), "Waiting for the host service to accept the update...");
  delete screen;
  for (std::int64_t t = 0; t < 12'200 && fs::exists(requests() / "update.request"); t += kUpdatePollMs) {
    clock.advance(kUpdatePollMs);
    drainMicrotasks();
  }
  EXPECT_FALSE(fs::exists(requests() / "update.request"));
  drainMicrotasks();
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
}

TEST(SettingsScreenText, CodecTileAndPickerFollowTheStoredValue) {
  struct Row {
    const char* stored;
    const char* subtitle;
    int selected;
  } rows[] = {{"auto", "Auto (H.264) · applies on next connect", 0},
              {"h265", "H.265 (HEVC) · applies on next connect", 2},
              {"av1", "AV1 · applies on next connect", 3},
              {"vp9", "Auto (H.264) · applies on next connect", -1},
              {"H264", "Auto (H.264) · applies on next connect", -1}};
  for (const Row& r : rows) {
    EXPECT_EQ(codecSubtitle(r.stored), QString::fromUtf8(r.subtitle)) << r.stored;
    EXPECT_EQ(codecIndex(r.stored), r.selected) << r.stored;
  }
}

TEST(SettingsScreenText, VersionLineNamesBothBuildsOrUnknown) {
  test_support::TempDir dir{"velmora-version"};
  const fs::path lib = dir.path / "libapp.so";
  ASSERT_TRUE(platform::write_file_atomic(lib, "x", 0644));
  const QDateTime when(QDate(2026, 3, 7), QTime(14, 5));
  fs::last_write_time(
      lib, fs::file_time_type::clock::now() -
               std::chrono::seconds(QDateTime::currentDateTime().toSecsSinceEpoch() - when.toSecsSinceEpoch()));
  EXPECT_EQ(versionText(QString("1.4.0"), QString("112"), false, QString::fromStdString(lib.string()),
                        QString::fromStdString((dir.path / "velmora-host").string())),
            "1.4.0 (build 112)  ·  App build 03-07 14:05  ·  Host build unknown");
  EXPECT_TRUE(
      versionText(std::nullopt, std::nullopt, false, "", "").startsWith("Version unavailable  ·  App build unknown"));
  EXPECT_TRUE(versionText(std::nullopt, std::nullopt, true, "", "").startsWith("Reading installed version..."));
  // The app's own library is where its code was loaded from.
  EXPECT_TRUE(SettingsScreenModel::appLibraryPath().endsWith("libapp.so"))
      << SettingsScreenModel::appLibraryPath().toStdString();
}

}  // namespace
}  // namespace app
