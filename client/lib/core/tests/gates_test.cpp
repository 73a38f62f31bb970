#include "session_lifecycle.h"

#include <gtest/gtest.h>

#include "async_task.h"

namespace app {
namespace {

TEST(AsyncSingleFlightGate, OverlappingTickIsSkippedItsEndLeavesItUsableClosingStopsIt) {
  AsyncSingleFlightGate gate;
  Promise<void> first;
  int started = 0;
  Future<bool> a = gate.run([&] {
    ++started;
    return first.future();
  });
  Future<bool> b = gate.run([&] {
    ++started;
    return completedFuture();
  });
  drainMicrotasks();
  ASSERT_TRUE(b.done());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(started, 1);
  first.resolve();
  drainMicrotasks();
  ASSERT_TRUE(a.done());
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(gate.running());

  Future<bool> d = gate.run([&] {
    ++started;
    return completedFuture();
  });
  drainMicrotasks();
  EXPECT_TRUE(d.get());
  EXPECT_EQ(started, 2);

  gate.close();
  Future<bool> e = gate.run([&] {
    ++started;
    return completedFuture();
  });
  drainMicrotasks();
  EXPECT_FALSE(e.get());
  EXPECT_EQ(started, 2);
}

TEST(RemoteSessionExternalActivity, OverlappingActivitiesCountAndNeverGoBelowZero) {
  RemoteSessionExternalActivity counter;
  Promise<void> one, two;
  Future<void> a = counter.runWith("s", [&] { return one.future(); });
  Future<void> b = counter.runWith("s", [&] { return two.future(); });
  EXPECT_EQ(counter.value("s"), 2);
  EXPECT_EQ(counter.value("other"), 0);
  one.resolve();
  drainMicrotasks();
  EXPECT_TRUE(a.done());
  EXPECT_EQ(counter.value("s"), 1);
  two.resolve();
  drainMicrotasks();
  EXPECT_EQ(counter.value("s"), 0);
  counter.lower("s");
  EXPECT_EQ(counter.value("s"), 0);
}

TEST(SessionLifecycleGate, GenerationsAndSharedCleanup) {
  SessionLifecycleGate gate;
  EXPECT_EQ(gate.beginGeneration(), 1);
  EXPECT_TRUE(gate.isCurrent(1));
  gate.invalidate();
  EXPECT_FALSE(gate.isCurrent(1));

  int runs = 0;
  Promise<void> hung;
  auto action = [&] {
    ++runs;
    return hung.future();
  };
  Future<void> c1 = gate.runCleanup(action);
  Future<void> c2 = gate.runCleanup(action);
  EXPECT_TRUE(c1.sameAs(c2));
  EXPECT_EQ(runs, 1);
  hung.resolve();
  drainMicrotasks();
  EXPECT_FALSE(gate.cleanupInFlight());
  // Once ended, the next caller runs a clean-up of its own.
  Future<void> c3 = gate.runCleanup([&] {
    ++runs;
    return completedFuture();
  });
  EXPECT_EQ(runs, 2);
  drainMicrotasks();
  EXPECT_TRUE(c3.done());
  EXPECT_FALSE(gate.cleanupInFlight());

  gate.close();
  std::int64_t closedAt = gate.generation();
  gate.close();
  EXPECT_EQ(gate.generation(), closedAt);
  EXPECT_FALSE(gate.isCurrent(closedAt));
  try {
    gate.beginGeneration();
    ADD_FAILURE() << "began after close";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Session lifecycle is closed");
  }
}

// What a coroutine sees through the guard: the value while current, none once retired (also when
// the step ended before the retirement was known).
TEST(SessionLifecycleGate, GuardedAwaitYieldsRetiredOnceTheGenerationMovesOn) {
  SessionLifecycleGate gate;
  auto awaitValue = [&gate](std::int64_t g, Future<int> step) -> Future<std::optional<int>> {
    auto guarded = gate.guard(g, step);
    co_return co_await guarded;
  };
  auto awaitVoid = [&gate](std::int64_t g, Future<void> step) -> Future<bool> {
    auto guarded = gate.guard(g, step);
    co_return co_await guarded;
  };

  std::int64_t g = gate.beginGeneration();
  Promise<int> current;
  Future<std::optional<int>> kept = awaitValue(g, current.future());
  current.resolve(7);
  drainMicrotasks();
  ASSERT_TRUE(kept.get());
  EXPECT_EQ(*kept.get(), 7);

  Promise<int> late;
  Promise<void> lateVoid;
  Future<std::optional<int>> retired = awaitValue(g, late.future());
  Future<bool> retiredVoid = awaitVoid(g, lateVoid.future());
  late.resolve(8);
  lateVoid.resolve();
  gate.invalidate();  // before the resumptions run
  drainMicrotasks();
  EXPECT_FALSE(retired.get());
  EXPECT_FALSE(retiredVoid.get());
  Future<bool> currentVoid = awaitVoid(gate.generation(), completedFuture());
  drainMicrotasks();
  EXPECT_TRUE(currentVoid.get());

  gate.close();
  Future<bool> closed = awaitVoid(gate.generation(), completedFuture());
  drainMicrotasks();
  EXPECT_FALSE(closed.get());
}

// The guard of an owner's life: a close alone retires it, and an await or callback that outlives
// the owner (and its gate) ends there, touching nothing of it.
TEST(SessionLifecycleGate, LifeGuardRetiresOnlyOnCloseAndOutlivesTheOwner) {
  struct Owner {
    SessionLifecycleGate gate;
    int seen = 0;
    Future<void> wait(Future<int> step) {
      auto guarded = gate.guard(step);
      std::optional<int> value = co_await guarded;
      if (!value) co_return;
      seen = *value;
    }
  };
  auto owner = std::make_unique<Owner>();
  Promise<int> first;
  Future<void> kept = owner->wait(first.future());
  owner->gate.invalidate();  // a newer generation does not retire the owner's life
  first.resolve(3);
  drainMicrotasks();
  EXPECT_TRUE(kept.done());
  EXPECT_EQ(owner->seen, 3);

  int calls = 0;
  auto callback = owner->gate.bind([&calls](int v) { calls += v; });
  auto ofGeneration = owner->gate.bind(owner->gate.generation(), [&calls] { calls += 100; });
  LifecycleTicket ticket = owner->gate.ticket();
  callback(1);
  owner->gate.invalidate();
  ofGeneration();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ticket.current());

  Promise<int> late;
  Future<void> orphan = owner->wait(late.future());
  owner.reset();  // the destructor closes the gate
  late.resolve(9);
  drainMicrotasks();
  EXPECT_TRUE(orphan.done());
  callback(1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ticket.current());
}

TEST(SessionLifecycleGate, APresentBindingActsAfterTheCloseUntilTheGateIsGone) {
  auto gate = std::make_unique<SessionLifecycleGate>();
  int calls = 0;
  auto afterClose = gate->bindPresent([&calls](int v) { calls += v; });
  auto plain = gate->bind([&calls](int v) { calls += 100 * v; });
  gate->close();
  afterClose(1);
  plain(1);
  EXPECT_EQ(calls, 1);
  gate.reset();
  afterClose(1);
  EXPECT_EQ(calls, 1);
}

TEST(SessionPeerBinding, NothingMatchesWhileUnboundAndOnlyTheUnboundGenerationRebinds) {
  SessionPeerBinding binding("host-a");
  EXPECT_TRUE(binding.matches(QString("host-a"), 1));
  EXPECT_FALSE(binding.matches(std::nullopt, 1));
  binding.unbindFor(2);
  EXPECT_FALSE(binding.matches(QString("host-a"), 2));  // the previous host id too
  EXPECT_EQ(binding.hostFor(2), std::nullopt);
  EXPECT_FALSE(binding.bind("host-b", 3));
  EXPECT_FALSE(binding.bind("", 2));
  EXPECT_TRUE(binding.bind("host-b", 2));
  EXPECT_TRUE(binding.matches(QString("host-b"), 2));
  EXPECT_FALSE(binding.bind("host-c", 2));
  EXPECT_EQ(binding.hostClientId(), "host-b");
}

}  // namespace
}  // namespace app
