// The home screen's last machines connected to, each with what the server last said of it. An
// answer changes its one row.
#pragma once

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "row_list_model.h"

namespace app {

struct RecentConnectionRow {
  QString accessId;
  QString hostName;
  // Whether it resolved; none while no answer came.
  std::optional<bool> online;
  bool operator==(const RecentConnectionRow&) const = default;
};

class RecentConnectionModel : public RowModel<RecentConnectionRow> {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The recent connections come from the home model.")

 public:
  enum Availability { Checking, Online, Offline };
  Q_ENUM(Availability)

  enum Role { AccessIdRole = Qt::UserRole + 1, HostNameRole, AvailabilityRole, OnlineRole, StatusRole };

  using RowModel::RowModel;
  QHash<int, QByteArray> roleNames() const override;

  void show(std::vector<RecentConnectionRow> rows) { assign(std::move(rows)); }

 protected:
  QVariant roleData(const RecentConnectionRow& r, int role) const override;
};

// "Checking…", "Online" or "Offline".
QString availabilityText(RecentConnectionModel::Availability a);

}  // namespace app
