// The root's availability sync over a fake always-on service, on the paused client clock: each
// row is a script of sign-in and setting changes and of the service's answers, with the calls
// the service has seen after each step.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async_task.h"
#include "availability_sync.h"
#include "clock.h"

namespace app {
// Named too: host mode's other tests, compiled in one batch with these, have a World of their own.
namespace availability {
namespace {

enum class Act { Start, Wait499, Wait1, SignIn, SignOut, Refresh, Enable, Disable, Finish, Unmount };

struct Step {
  Act act;
  const char* calls;  // what the service has been asked so far
};

struct World {
  bool signedIn = false;
  bool enabled = true;
  std::string calls;
  std::vector<Promise<void>> pending;

  Future<void> called(const char* what) {
    calls += calls.empty() ? what : std::string(" ") + what;
    pending.emplace_back();
    return pending.back().future();
  }
  std::unique_ptr<AvailabilitySync> make(Clock& clock) {
    AvailabilityDeps d;
    d.signedIn = [this] { return signedIn; };
    d.alwaysOnEnabled = [this] { return enabled; };
    d.initialize = [this] { return called("on"); };
    d.shutdown = [this] { return called("off"); };
    return std::make_unique<AvailabilitySync>(std::move(d), clock);
  }
};

void settle() {
  for (int k = 0; k < 5; ++k) {
    drainMicrotasks();
    QCoreApplication::processEvents();
  }
}

class AvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.pause(); }
  Clock clock;
};

TEST_F(AvailabilityTest, FollowsSignInAndTheSettingOneSyncAtATime) {
  struct Case {
    const char* name;
    bool signedIn;
    std::vector<Step> steps;
  } cases[] = {
      {"on 500 ms after start; changes during a running sync are applied once it ends",
       true,
       {{Act::Start, ""},
        {Act::Wait499, ""},
        {Act::Wait1, "on"},
        {Act::Disable, "on"},
        {Act::Enable, "on"},
        {Act::Disable, "on"},
        {Act::Finish, "on off"},
        {Act::Finish, "on off"},
        {Act::Enable, "on off on"}}},
      {"no call while the wanted value equals the applied one",
       false,
       {{Act::Start, ""},
        {Act::Wait499, ""},
        {Act::Wait1, ""},
        {Act::Refresh, ""},
        {Act::SignIn, "on"},
        {Act::Finish, "on"},
        {Act::Refresh, "on"},
        {Act::Enable, "on"},
        {Act::SignOut, "on off"},
        {Act::Finish, "on off"},
        {Act::Disable, "on off"},
        {Act::SignIn, "on off"},
        {Act::Enable, "on off on"}}},
      {"an unmounted root starts nothing more",
       true,
       {{Act::Start, ""},
        {Act::Wait499, ""},
        {Act::Wait1, "on"},
        {Act::Disable, "on"},
        {Act::Unmount, "on"},
        {Act::Finish, "on"}}},
      {"unmounted before the start delay: nothing at all",
       true,
       {{Act::Start, ""}, {Act::Unmount, ""}, {Act::Wait499, ""}, {Act::Wait1, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.signedIn = c.signedIn;
    auto sync = w.make(clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // The root runs a sync on every change of the sign-in state or the setting.
      auto changed = [&] {
        if (sync) sync->syncAvailability();
      };
      switch (s.act) {
        case Act::Start: sync->initializeAvailability(); break;
        case Act::Wait499: clock.advance(499); break;
        case Act::Wait1: clock.advance(1); break;
        case Act::SignIn:
          w.signedIn = true;
          changed();
          break;
        case Act::SignOut:
          w.signedIn = false;
          changed();
          break;
        case Act::Refresh: changed(); break;
        case Act::Enable:
          w.enabled = true;
          changed();
          break;
        case Act::Disable:
          w.enabled = false;
          changed();
          break;
        case Act::Finish: {
          for (auto& p : w.pending) p.resolve();
          break;
        }
        case Act::Unmount: sync.reset(); break;
      }
      settle();
      EXPECT_EQ(w.calls, s.calls) << "after step " << i;
      if (sync && w.pending.size() > 0 && w.pending.back().done()) EXPECT_FALSE(sync->syncing()) << "after step " << i;
    }
    EXPECT_EQ(clock.pendingCount(), 0);
  }
}

}  // namespace
}  // namespace availability
}  // namespace app
