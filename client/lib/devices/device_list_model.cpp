#include "device_list_model.h"

namespace app {

QVariantMap deviceForQml(const Device& d) {
  return {{"id", d.id},         {"name", d.name},         {"accessId", d.accessId},
          {"icon", d.platformIcon()}, {"platform", d.platform}, {"hasPin", d.hasPin}};
}

QVariant DeviceListModel::roleData(const Device& d, int role) const {
  switch (role) {
    case NameRole: return d.name;
    case PlatformRole: return d.platform;
    case HasPinRole: return d.hasPin;
    case DeviceRole: return deviceForQml(d);
  }
  return {};
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
  return {{NameRole, "name"}, {PlatformRole, "platform"}, {HasPinRole, "hasPin"}, {DeviceRole, "device"}};
}

}  // namespace app
