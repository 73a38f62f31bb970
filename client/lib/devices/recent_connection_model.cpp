#include "recent_connection_model.h"

namespace app {

QString availabilityText(RecentConnectionModel::Availability a) {
  switch (a) {
    case RecentConnectionModel::Checking: return QStringLiteral("Checking…");
    case RecentConnectionModel::Online: return QStringLiteral("Online");
    case RecentConnectionModel::Offline: return QStringLiteral("Offline");
  }
  return {};
}

QVariant RecentConnectionModel::roleData(const RecentConnectionRow& r, int role) const {
  const Availability a = !r.online ? Checking : (*r.online ? Online : Offline);
  switch (role) {
    case AccessIdRole: return r.accessId;
    case HostNameRole: return r.hostName;
    case AvailabilityRole: return a;
    case OnlineRole: return a == Online;
    case StatusRole: return availabilityText(a);
  }
  return {};
}

QHash<int, QByteArray> RecentConnectionModel::roleNames() const {
  return {{AccessIdRole, "accessId"}, {HostNameRole, "hostName"}, {AvailabilityRole, "availability"},
          {OnlineRole, "online"},     {StatusRole, "status"}};
}

}  // namespace app
