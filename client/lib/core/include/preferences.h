// The user's preferences store: plain values in an INI file of $XDG_CONFIG_HOME/VelmoraRemote
// (mode 0600), secrets (tokens, the installation id, PINs) in the desktop's Secret Service under
// the service name "VelmoraRemote". Without a Secret Service the secrets go to a separate 0600
// file beside the INI, never into the INI; that is said once as a WARN. A secret found as a plain
// INI value (an older store) is still read, and moved to the secret store.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "session_lifecycle.h"

namespace app {

// The access id this installation's device last had ("My ID"), kept by the home screen;
// sign-in forgets it with a sign-in that the server no longer knows.
inline constexpr const char* kMyAccessIdKey = "my_public_access_id";

class Preferences : public QObject {
  Q_OBJECT

 public:
  // The secret store's service name and the folder name under $XDG_CONFIG_HOME.
  static constexpr const char* kService = "VelmoraRemote";
  // How long a Secret Service call may take before the secrets file is used instead.
  static constexpr int kSecretAnswerMs = 5000;

  // The store of the user: $XDG_CONFIG_HOME (else ~/.config) + "/VelmoraRemote".
  Preferences();
  // A store in `folder` (tests); `secretService` false skips the Secret Service altogether.
  explicit Preferences(const QString& folder, bool secretService = true);
  ~Preferences() override;

  QString folder() const { return folder_; }
  QString iniPath() const;
  // Where secrets go when no Secret Service answers.
  QString secretFallbackPath() const;

  // Plain values. A failed write keeps the value in memory only.
  bool contains(const QString& key) const;
  // The stored text of a plain value; invalid when absent.
  QVariant value(const QString& key) const;
  std::optional<QString> string(const QString& key) const;
  std::optional<bool> boolean(const QString& key) const;
  std::optional<std::int64_t> integer(const QString& key) const;
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);
  // Writes the INI to disk (0600) now; false when it could not be written. Changes are otherwise
  // written once the event loop runs.
  bool sync();

  // Secrets; completions run later on this thread's event loop, in the order of the calls.
  using SecretRead = std::function<void(std::optional<QString>)>;
  void readSecret(const QString& key, SecretRead done);
  void writeSecret(const QString& key, const QString& value, std::function<void(bool ok)> done = {});
  void removeSecret(const QString& key, std::function<void()> done = {});

  // Whether secrets have gone to the fallback file in this process.
  bool usingFallback() const { return fallback_; }

 private:
  struct Op;
  void enqueue(std::shared_ptr<Op> op);
  void runNext();
  void finish();
  void fallBack(const QString& why);
  QSettings& fallbackFile();
  void secureFile(const QString& path);
  void scheduleSync();

  QString folder_;
  bool secretService_ = true;
  bool fallback_ = false;
  std::unique_ptr<QSettings> ini_;
  std::unique_ptr<QSettings> fallbackFile_;
  std::vector<std::shared_ptr<Op>> queue_;
  bool running_ = false;
  bool syncQueued_ = false;
  // A Secret Service answer that comes after the store has gone is dropped.
  SessionLifecycleGate gate_;
};

// A plain value of `store`; nothing when absent.
std::optional<QVariant> readPreference(const Preferences& store, const QString& key);

}  // namespace app
