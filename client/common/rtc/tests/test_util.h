#pragma once
// Helpers for tests that drive peer connections: waiting on callbacks and wiring two of our
// own connections together.

#include <chrono>

#include "rtc/peer_connection.h"
#include "test_support/eventually.h"
#include "test_support/rtc_peer.h"

namespace rtc::test {

using namespace std::chrono_literals;

using test_support::create_answer;
using test_support::create_offer;
using test_support::set_local;
using test_support::set_remote;
using test_support::stats;
using test_support::wait_for;
using test_support::Waiter;

}  // namespace rtc::test
