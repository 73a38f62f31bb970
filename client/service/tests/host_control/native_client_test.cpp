// The native library's own control-port client against the real server: it connects, gets the
// raw-frame refusal for a capture start, and CaptureStopped for a stop.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host_control/control_server.h"
#include "idle_hosting.h"
#include "runtime/runtime.h"
#include "service_client/service_client.h"

namespace hc = host_control;
namespace sc = velmora_native::service_client;

TEST(NativeControlClient, SpeaksToTheServer) {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  hc::ControlServerState state;
  state.hosting = std::make_shared<host_control_testing::IdleHosting>();
  boost::asio::ip::tcp::acceptor acceptor(rt.context(),
                                          boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  ::setenv("VELMORA_CONTROL_PORT", std::to_string(acceptor.local_endpoint().port()).c_str(), 1);
  auto server = rt.spawn(hc::accept_loop(state, std::move(acceptor)));
  server.set_abort_on_drop(true);

  ASSERT_EQ(sc::connect(), 0);
  EXPECT_TRUE(sc::is_connected());
  std::int32_t w = 0, h = 0;
  EXPECT_NE(sc::start_capture(30, &w, &h), 0);  // refused: video goes through the streaming pipeline
  EXPECT_FALSE(sc::is_capturing());
  EXPECT_EQ(sc::stop_capture(), 0);
  sc::disconnect();
  ::unsetenv("VELMORA_CONTROL_PORT");
}
