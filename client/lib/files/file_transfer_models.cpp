#include "file_transfer_models.h"

#include "file_transfer_service.h"

namespace app {

QVariant FileEntryModel::roleData(const FileEntry& e, int role) const {
  switch (role) {
    case NameRole: return e.name;
    case PathRole: return e.path;
    case IsDirectoryRole: return e.isDirectory;
    case SizeRole: return static_cast<double>(e.size);
  }
  return {};
}

QHash<int, QByteArray> FileEntryModel::roleNames() const {
  return {{NameRole, "name"}, {PathRole, "path"}, {IsDirectoryRole, "isDirectory"}, {SizeRole, "size"}};
}

QVariant TransferModel::roleData(const TransferInfo& t, int role) const {
  switch (role) {
    case TransferIdRole: return t.id;
    case FileNameRole: return t.fileName;
    case IsUploadRole: return t.isUpload;
    case StatusRole: return static_cast<int>(t.status);
    case ProgressRole: return t.progress;
    case BytesPerSecondRole: return t.bytesPerSecond;
    case StatusTextRole: return transferStatusLine(t);
  }
  return {};
}

QHash<int, QByteArray> TransferModel::roleNames() const {
  return {{TransferIdRole, "transferId"}, {FileNameRole, "fileName"},
          {IsUploadRole, "isUpload"},     {StatusRole, "status"},
          {ProgressRole, "progress"},     {BytesPerSecondRole, "bytesPerSecond"},
          {StatusTextRole, "statusText"}};
}

QString transferStatusLine(const TransferInfo& t) {
  switch (t.status) {
    case TransferStatus::inProgress: return {};
    case TransferStatus::completed:
      // A file of that name was there: it stays, and the row says where this one went.
      return t.savedAs && !t.savedAs->isEmpty() ? "Completed, saved as " + *t.savedAs : QStringLiteral("Completed");
    case TransferStatus::failed:
      return t.errorMessage && !t.errorMessage->isEmpty() ? *t.errorMessage : QStringLiteral("Failed");
    case TransferStatus::cancelled: return QStringLiteral("Cancelled");
  }
  return {};
}

}  // namespace app
