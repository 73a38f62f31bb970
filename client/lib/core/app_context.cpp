#include "app_context.h"

namespace app {

AppContext& AppContext::instance() {
  static AppContext context;
  return context;
}

void AppContext::reset() {
  services_.clear();
  while (!order_.empty()) order_.pop_back();
}

}  // namespace app
