// Kept apart from the capture bindings: the X11 headers the capture sources pull in and the
// streaming service's headers do not mix in one unit.
#include <thread>

#include "host/worker_seams.h"
#include "streaming/direct_reach.h"
#include "vdd/vdd.h"
#include "vdd/xrandr_monitors.h"

namespace host {

void bind_network_and_display(WorkerSeams& s) {
  s.viewers.prepare_direct_reach = []() -> runtime::Task<void> {
    auto reach = co_await streaming::prepare_direct_reach();
    streaming::log_direct_reach_outcome(reach);
  };
  s.virtual_display_job = [](Flag stop) {
    vdd::XrandrMonitorSource monitors;
    vdd::KeeperDeps deps;
    deps.monitors = &monitors;
    deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    vdd::deactivate_on_disconnect(std::move(stop), deps);
  };
}

}  // namespace host
