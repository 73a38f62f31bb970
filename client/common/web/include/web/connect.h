#pragma once
// Name resolution and TCP connection with a deadline, shared by the HTTP and WebSocket clients.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

#include "base/result.h"

namespace web {

// Resolves host (off the run-time threads, by Asio's resolver) and tries each address in turn.
boost::asio::awaitable<base::Status> connect_tcp(boost::beast::tcp_stream& stream, const std::string& host,
                                                 std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace web
