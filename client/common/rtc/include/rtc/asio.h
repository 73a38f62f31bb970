#pragma once
// Asio glue: an Executor that posts to an Asio executor, and awaitable forms of the
// connection's callback operations (co_await rtc::async_create_offer(*pc, use_awaitable)).
// Completions run on the handler's associated executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "rtc/peer_connection.h"

namespace rtc {

// Posts to `ex` while its execution context runs. The stack can hold an executor past that
// context (a closed pipeline is torn down on a thread of its own), and an Asio executor must not
// even be destroyed once its context is gone: the context's shutdown drops the copy, and later
// posts are dropped.
Executor asio_executor(boost::asio::any_io_executor ex);

namespace detail {
// Wraps a move-only completion handler in a copyable callback that completes it on its own
// executor.
template <class Signature, class Token, class Start>
auto initiate_callback(Token&& token, Start start) {
  return boost::asio::async_initiate<Token, Signature>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h, ex](auto&&... args) mutable {
          boost::asio::dispatch(ex, [h, a = std::make_tuple(std::forward<decltype(args)>(args)...)]() mutable {
            std::apply(std::move(*h), std::move(a));
          });
        });
      },
      token);
}
}  // namespace detail

template <class Token>
auto async_create_offer(PeerConnection& pc, Token&& token) {
  return detail::initiate_callback<void(base::Result<SessionDescription>)>(
      std::forward<Token>(token), [&pc](auto cb) { pc.create_offer(std::move(cb)); });
}
template <class Token>
auto async_create_answer(PeerConnection& pc, Token&& token) {
  return detail::initiate_callback<void(base::Result<SessionDescription>)>(
      std::forward<Token>(token), [&pc](auto cb) { pc.create_answer(std::move(cb)); });
}
template <class Token>
auto async_set_local_description(PeerConnection& pc, SessionDescription d, Token&& token) {
  return detail::initiate_callback<void(base::Status)>(
      std::forward<Token>(token),
      [&pc, d = std::move(d)](auto cb) mutable { pc.set_local_description(std::move(d), std::move(cb)); });
}
template <class Token>
auto async_set_remote_description(PeerConnection& pc, SessionDescription d, Token&& token) {
  return detail::initiate_callback<void(base::Status)>(
      std::forward<Token>(token),
      [&pc, d = std::move(d)](auto cb) mutable { pc.set_remote_description(std::move(d), std::move(cb)); });
}
template <class Token>
auto async_add_ice_candidate(PeerConnection& pc, IceCandidateInit c, Token&& token) {
  return detail::initiate_callback<void(base::Status)>(
      std::forward<Token>(token),
      [&pc, c = std::move(c)](auto cb) mutable { pc.add_ice_candidate(std::move(c), std::move(cb)); });
}
template <class Token>
auto async_get_stats(PeerConnection& pc, Token&& token) {
  return detail::initiate_callback<void(StatsReport)>(std::forward<Token>(token),
                                                      [&pc](auto cb) { pc.get_stats(std::move(cb)); });
}
// Reads one compound RTCP packet of the sender; fails once the sender stopped.
template <class Token>
auto async_read_rtcp(RtpSender& sender, Token&& token) {
  return detail::initiate_callback<void(base::Result<std::vector<std::uint8_t>>)>(
      std::forward<Token>(token), [&sender](auto cb) { sender.read_rtcp(std::move(cb)); });
}
// Completes once the connection's pipeline and threads are gone.
template <class Token>
auto async_close(PeerConnection& pc, Token&& token) {
  return detail::initiate_callback<void()>(std::forward<Token>(token), [&pc](auto cb) { pc.close(std::move(cb)); });
}

}  // namespace rtc
