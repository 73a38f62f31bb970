#include "services/pending.h"

#include <QCoreApplication>

namespace app {

QObject* pendingDefaultContext() { return QCoreApplication::instance(); }

}  // namespace app
