// The file service's records, and its lists as item models: the shown folder's entries and every
// transfer of the session. The service keeps the rows; a progress step changes its one transfer
// row and leaves the listing alone.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "row_list_model.h"

namespace file_channel {
struct ListedEntry;
}

namespace app {

enum class TransferStatus { inProgress, completed, failed, cancelled };

struct FileEntry {
  QString name;
  QString path;
  bool isDirectory = false;
  std::int64_t size = 0;
  std::optional<QDateTime> modifiedTime;
  bool operator==(const FileEntry&) const = default;
  static FileEntry fromListed(const file_channel::ListedEntry& e);
};

struct TransferInfo {
  QString id;
  QString fileName;
  QString path;  // local
  std::optional<QString> remotePath;
  bool isUpload = false;
  TransferStatus status = TransferStatus::inProgress;
  double progress = 0;
  std::int64_t bytesTransferred = 0;
  std::int64_t totalBytes = 0;
  double bytesPerSecond = 0;
  std::optional<QString> errorMessage;
  // A download stored under another name, since a file of its own name was there.
  std::optional<QString> savedAs;
};

class FileEntryModel : public RowModel<FileEntry> {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A folder's entries come from its file service.")

 public:
  enum Role { NameRole = Qt::UserRole + 1, PathRole, IsDirectoryRole, SizeRole };

  using RowModel::RowModel;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  QVariant roleData(const FileEntry& e, int role) const override;
};

class TransferModel : public RowModel<TransferInfo> {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Transfers come from their file service.")

 public:
  // TransferStatus as QML reads it.
  enum Status {
    InProgress = static_cast<int>(TransferStatus::inProgress),
    Completed = static_cast<int>(TransferStatus::completed),
    Failed = static_cast<int>(TransferStatus::failed),
    Cancelled = static_cast<int>(TransferStatus::cancelled),
  };
  Q_ENUM(Status)

  enum Role {
    TransferIdRole = Qt::UserRole + 1,
    FileNameRole,
    IsUploadRole,
    StatusRole,
    ProgressRole,
    BytesPerSecondRole,
    StatusTextRole,
  };

  using RowModel::RowModel;
  QHash<int, QByteArray> roleNames() const override;

 protected:
  QVariant roleData(const TransferInfo& t, int role) const override;
};

// What a finished row says: "Completed" (with where a renamed download went), the failure's
// reason or "Failed", "Cancelled"; nothing while it runs.
QString transferStatusLine(const TransferInfo& t);

}  // namespace app
