#include "update_service.h"

#include <QThreadPool>

#include <sys/stat.h>

#include <array>
#include <optional>

#include "base/hex.h"
#include "base/uuid.h"
#include "platform/command_runner.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "clock.h"
#include "app_log.h"

namespace app {
namespace {

constexpr const char* kUpdateLogTag = "UpdateService";

constexpr const char* kUpdateServiceTag = "official-update-v3";
constexpr std::size_t kAnswerLimit = 64 * 1024;

// An answer counts only as root's own regular file, never one another user left.
struct Answer {
  std::string text;
  std::int64_t mtimeMs = 0;
};
std::optional<Answer> readAnswer(const std::filesystem::path& path) {
  struct stat info {};
  auto text = platform::read_trusted_file(path, 0, kAnswerLimit, &info);
  if (!text) return std::nullopt;
  return Answer{*text, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000};
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::string failureText(const Answer& a) {
  std::string t = trimmed(a.text);
  return t.empty() ? std::string("host update failed") : a.text;
}

}  // namespace

std::string updateRequestText(std::int64_t requestMs, const std::string& nonce) {
  return std::string(kUpdateServiceTag) + "\n" + std::to_string(requestMs) + "\n" + nonce;
}

UpdateService::UpdateService(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), runner_(std::make_shared<platform::SystemRunner>()) {}

UpdateService::~UpdateService() = default;

Future<base::Status> UpdateService::downloadAndInstallUpdate(std::function<void(const QString&)> status) {
  status(QStringLiteral("Requesting secure background update..."));
  const std::filesystem::path dir = platform::requests_dir();
  const std::int64_t requestMs = clock_.currentDateTime().toMSecsSinceEpoch();

  std::array<std::uint8_t, 32> random{};
  if (auto st = base::fill_random(random); !st) co_return st;
  const std::string nonce = base::hex_lower(random);
  // The folder is root's (01733): the request is made whole under another name, then renamed.
  if (auto st = platform::write_file_atomic(dir / "update.request", updateRequestText(requestMs, nonce), 0600); !st)
    co_return st;
  logs::info(kUpdateLogTag, "Update requested from the host service");

  // Start the service off the UI thread; whatever it answers, the request files tell the rest.
  QThreadPool::globalInstance()->start([runner = runner_] {
    platform::CommandOptions options;
    options.timeout = std::chrono::seconds(3);
    (void)runner->run({platform::systemctl_path(), "--no-ask-password", "start", "VelmoraHostService.service"},
                      options);
  });

  status(QStringLiteral("Waiting for the host service to accept the update..."));
  const std::string acceptedText = std::string(kUpdateServiceTag) + "\n" + nonce;
  const std::int64_t started = clock_.nowMs();
  auto freshFailure = [&]() -> std::optional<Answer> {
    std::optional<Answer> failed = readAnswer(dir / "update.failed");
    if (failed && failed->mtimeMs >= requestMs - 1000) return failed;
    return std::nullopt;
  };
  bool accepted = false;
  for (;;) {
    std::optional<Answer> a = readAnswer(dir / "update.accepted");
    if (a && trimmed(a->text) == acceptedText) {
      accepted = true;
      break;
    }
    if (auto failed = freshFailure()) co_return base::Err(failureText(*failed));
    if (clock_.nowMs() - started >= kUpdateAcceptLimitMs) break;
    co_await delay(clock_, kUpdatePollMs);
  }
  if (!accepted) {
    std::error_code ignored;
    std::filesystem::remove(dir / "update.request", ignored);
    co_return base::Err(base::ErrorKind::timed_out, "host service did not accept the update within 12 seconds");
  }

  status(QStringLiteral("Downloading and verifying the signed update. Installation will start automatically..."));
  const std::int64_t acceptedAt = clock_.nowMs();
  while (clock_.nowMs() - acceptedAt < kUpdateInstallLimitMs) {
    co_await delay(clock_, kUpdatePollMs);
    if (auto failed = freshFailure()) co_return base::Err(failureText(*failed));
  }
  co_return base::Err(base::ErrorKind::timed_out, "update service stopped responding");
}

}  // namespace app
