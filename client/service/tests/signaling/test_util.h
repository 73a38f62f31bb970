#pragma once
// Waiting on real network events from tests that hold the clock paused.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/runtime.h"
#include "test_support/eventually.h"

namespace signaling::testing {

using test_support::eventually;

// Runs `aw` on the run time and waits for it in real time; fails the test (and aborts the task)
// when it does not finish within `limit`.
template <class T>
std::optional<T> run_for(runtime::Runtime& rt, runtime::Task<T> aw,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto h = rt.spawn(std::move(aw));
  if (!eventually([&] { return h.is_finished(); }, limit)) {
    h.abort();
    ADD_FAILURE() << "task did not finish in time";
    return std::nullopt;
  }
  auto r = rt.block_on(h.join());
  if (!r.ok()) {
    ADD_FAILURE() << r.error();
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace signaling::testing
