// The devices screen's machines as a list model; a new answer of the server changes the rows
// that differ.
#pragma once

#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <vector>

#include "device_service.h"
#include "row_list_model.h"

namespace app {

class DeviceListModel : public RowModel<Device> {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The devices come from the devices screen's model.")

 public:
  enum Role { NameRole = Qt::UserRole + 1, PlatformRole, HasPinRole, DeviceRole };

  using RowModel::RowModel;
  QHash<int, QByteArray> roleNames() const override;

  void show(std::vector<Device> rows) { assign(std::move(rows)); }

 protected:
  QVariant roleData(const Device& d, int role) const override;
};

// A device as the connect steps take it: {id, name, accessId, icon, platform, hasPin}.
QVariantMap deviceForQml(const Device& d);

}  // namespace app
