#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_log.h"

namespace app {

namespace {
constexpr const char* kPreferencesTag = "Preferences";

QString userFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QLatin1Char('/') + QLatin1String(Preferences::kService);
}

// Makes the file with mode 0600 when missing, so that the INI writer (which keeps the mode of the
// file it replaces) never leaves it readable by others.
void precreate(const QString& path) {
  QByteArray p = QFile::encodeName(path);
  int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}
// Whether `stored` (as read from the INI, where plain values come back as text) is `value`
// already: storing it again would only rewrite the file.
bool alreadyStored(const QVariant& stored, const QVariant& value) {
  if (!stored.isValid()) return false;
  if (stored == value) return true;
  switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return stored.typeId() == QMetaType::QString && stored.toString() == value.toString();
    default: return false;
  }
}
}  // namespace

struct Preferences::Op {
  enum class Kind { read, write, remove } kind;
  QString key;
  QString value;
  SecretRead read;
  std::function<void(bool)> written;
  std::function<void()> removed;
  QTimer* deadline = nullptr;  // while a keychain answer is awaited
  bool timedOut = false;
};

Preferences::Preferences() : Preferences(userFolder()) {}

Preferences::Preferences(const QString& folder, bool secretService) : folder_(folder), secretService_(secretService) {
  QDir().mkpath(folder_);
  ::chmod(QFile::encodeName(folder_).constData(), 0700);
  precreate(iniPath());
  ini_ = std::make_unique<QSettings>(iniPath(), QSettings::IniFormat);
}

Preferences::~Preferences() {
  gate_.close();
  if (ini_) sync();
  if (fallbackFile_) {
    fallbackFile_->sync();
    secureFile(secretFallbackPath());
  }
}

QString Preferences::iniPath() const { return folder_ + QStringLiteral("/settings.ini"); }
QString Preferences::secretFallbackPath() const { return folder_ + QStringLiteral("/secrets.ini"); }

void Preferences::secureFile(const QString& path) { ::chmod(QFile::encodeName(path).constData(), 0600); }

bool Preferences::contains(const QString& key) const { return ini_->contains(key); }

QVariant Preferences::value(const QString& key) const { return ini_->value(key); }

std::optional<QString> Preferences::string(const QString& key) const {
  QVariant v = ini_->value(key);
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

std::optional<bool> Preferences::boolean(const QString& key) const {
  QVariant v = ini_->value(key);
  if (!v.isValid()) return std::nullopt;
  // The INI keeps every value as text.
  QString t = v.toString().trimmed().toLower();
  if (t == QLatin1String("true") || t == QLatin1String("1")) return true;
  if (t == QLatin1String("false") || t == QLatin1String("0")) return false;
  return std::nullopt;
}

std::optional<std::int64_t> Preferences::integer(const QString& key) const {
  QVariant v = ini_->value(key);
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  qlonglong n = v.toString().trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

void Preferences::setValue(const QString& key, const QVariant& value) {
  if (alreadyStored(ini_->value(key), value)) return;
  ini_->setValue(key, value);
  scheduleSync();
}

void Preferences::remove(const QString& key) {
  if (!ini_->contains(key)) return;
  ini_->remove(key);
  scheduleSync();
}

// Several changes in a row reach the disk as one write.
void Preferences::scheduleSync() {
  if (syncQueued_) return;
  syncQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (syncQueued_) sync();
      },
      Qt::QueuedConnection);
}

bool Preferences::sync() {
  syncQueued_ = false;
  precreate(iniPath());
  ini_->sync();
  secureFile(iniPath());
  return ini_->status() == QSettings::NoError;
}

QSettings& Preferences::fallbackFile() {
  if (!fallbackFile_) {
    precreate(secretFallbackPath());
    fallbackFile_ = std::make_unique<QSettings>(secretFallbackPath(), QSettings::IniFormat);
  }
  return *fallbackFile_;
}

void Preferences::fallBack(const QString& why) {
  if (fallback_) return;
  fallback_ = true;
  logs::warning(QLatin1String(kPreferencesTag), QStringLiteral("Secret Service unavailable (") + why +
                                                    QStringLiteral("); secrets are kept in ") + secretFallbackPath() +
                                                    QStringLiteral(" (mode 0600)"));
}

void Preferences::readSecret(const QString& key, SecretRead done) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::read;
  op->key = key;
  op->read = std::move(done);
  enqueue(std::move(op));
}

void Preferences::writeSecret(const QString& key, const QString& value, std::function<void(bool)> done) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::write;
  op->key = key;
  op->value = value;
  op->written = std::move(done);
  enqueue(std::move(op));
}

void Preferences::removeSecret(const QString& key, std::function<void()> done) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::remove;
  op->key = key;
  op->removed = std::move(done);
  enqueue(std::move(op));
}

void Preferences::enqueue(std::shared_ptr<Op> op) {
  queue_.push_back(std::move(op));
  if (!running_) {
    running_ = true;
    // Completions never run inside the caller's own call.
    QMetaObject::invokeMethod(
        this, [this] { runNext(); }, Qt::QueuedConnection);
  }
}

void Preferences::finish() {
  queue_.erase(queue_.begin());
  if (queue_.empty()) {
    running_ = false;
    return;
  }
  QMetaObject::invokeMethod(
      this, [this] { runNext(); }, Qt::QueuedConnection);
}

void Preferences::runNext() {
  std::shared_ptr<Op> op = queue_.front();
  const bool keychain = secretService_ && !fallback_;

  // The file form: the fallback file, then an old plain INI value (moved into the file).
  auto fileRead = [this, op] {
    QVariant v = fallbackFile().value(op->key);
    std::optional<QString> value;
    if (v.isValid()) {
      value = v.toString();
    } else if (auto plain = string(op->key)) {
      value = plain;
      fallbackFile().setValue(op->key, *plain);
      fallbackFile().sync();
      secureFile(secretFallbackPath());
      remove(op->key);
    }
    if (op->read) op->read(value);
  };
  auto fileWrite = [this, op] {
    fallbackFile().setValue(op->key, op->value);
    fallbackFile().sync();
    secureFile(secretFallbackPath());
    remove(op->key);
    if (op->written) op->written(fallbackFile().status() == QSettings::NoError);
  };
  auto fileRemove = [this, op] {
    if (fallbackFile_ || QFile::exists(secretFallbackPath())) {
      fallbackFile().remove(op->key);
      fallbackFile().sync();
    }
    remove(op->key);
  };

  if (!keychain) {
    if (op->kind == Op::Kind::read)
      fileRead();
    else if (op->kind == Op::Kind::write)
      fileWrite();
    else {
      fileRemove();
      if (op->removed) op->removed();
    }
    finish();
    return;
  }

  // A Secret Service that never answers (a session bus without one, a prompt nobody sees) must
  // not hold start-up: after kSecretAnswerMs of real time the file form takes over, as for a
  // failure. Real time, not the client clock: it guards an outside service, and a test that moves
  // the paused clock on has not made the keyring slower.
  auto* deadline = new QTimer(this);
  deadline->setSingleShot(true);
  op->deadline = deadline;
  connect(deadline, &QTimer::timeout, this, [this, op, fileRead, fileWrite, fileRemove] {
    // The answer came first: it has finished this operation, and the queue's front is another's.
    if (!op->deadline) return;
    op->deadline->deleteLater();
    op->deadline = nullptr;
    op->timedOut = true;
    fallBack(QStringLiteral("no answer in %1 s").arg(kSecretAnswerMs / 1000));
    if (op->kind == Op::Kind::read)
      fileRead();
    else if (op->kind == Op::Kind::write)
      fileWrite();
    else {
      fileRemove();
      if (op->removed) op->removed();
    }
    finish();
  });
  deadline->start(kSecretAnswerMs);

  // A job is never deleted while the Secret Service works on it (its reply would find it gone):
  // it deletes itself when done, and a store that has gone by then is not called.
  const QString service = QLatin1String(kService);
  // The answer counts unless the store is gone or the deadline came first; it ends the deadline.
  auto answered = [life = gate_.ticket(), op] {
    if (!life.current() || op->timedOut) return false;
    if (op->deadline) {
      // Stopped here, not only deleted: a deferred deletion waits for the event loop's return,
      // which an event loop run from inside (a wait on the loop) does not make.
      op->deadline->stop();
      op->deadline->deleteLater();
      op->deadline = nullptr;
    }
    return true;
  };
  if (op->kind == Op::Kind::read) {
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setAutoDelete(true);
    job->setKey(op->key);
    connect(job, &QKeychain::Job::finished, job, [this, answered, op, job, fileRead] {
      if (!answered()) return;
      if (job->error() == QKeychain::NoError) {
        remove(op->key);  // a plain copy left by an older store goes
        if (op->read) op->read(job->textData());
      } else if (job->error() == QKeychain::EntryNotFound) {
        // An older store's copy (the fallback file, then the INI) is read and moved in.
        std::optional<QString> found;
        if (QFile::exists(secretFallbackPath()) && fallbackFile().contains(op->key)) {
          found = fallbackFile().value(op->key).toString();
          fallbackFile().remove(op->key);
          fallbackFile().sync();
        } else if (auto plain = string(op->key)) {
          found = plain;
        }
        if (found) writeSecret(op->key, *found);
        if (op->read) op->read(found);
      } else {
        fallBack(job->errorString());
        fileRead();
      }
      finish();
    });
    job->start();
  } else if (op->kind == Op::Kind::write) {
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setAutoDelete(true);
    job->setKey(op->key);
    job->setTextData(op->value);
    connect(job, &QKeychain::Job::finished, job, [this, answered, op, job, fileWrite, fileRemove] {
      if (!answered()) return;
      if (job->error() == QKeychain::NoError) {
        fileRemove();
        if (op->written) op->written(true);
      } else {
        fallBack(job->errorString());
        fileWrite();
      }
      finish();
    });
    job->start();
  } else {
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setAutoDelete(true);
    job->setKey(op->key);
    connect(job, &QKeychain::Job::finished, job, [this, answered, op, job, fileRemove] {
      if (!answered()) return;
      if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fallBack(job->errorString());
      fileRemove();
      if (op->removed) op->removed();
      finish();
    });
    job->start();
  }
}

std::optional<QVariant> readPreference(const Preferences& store, const QString& key) {
  QVariant v = store.value(key);
  if (!v.isValid()) return std::nullopt;
  return v;
}

}  // namespace app
