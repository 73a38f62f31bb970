#pragma once
// Glue between GObject signals and our cores. A handler holds only a weak reference to its
// owner: a signal that fires on a GStreamer thread while the owner goes away finds nothing to
// call, and the reference is freed with the handler.

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtc::detail {

template <class Owner>
gpointer weak_ref(const std::shared_ptr<Owner>& owner) {
  return new std::weak_ptr<Owner>(owner);
}
template <class Owner>
void free_weak_ref(gpointer ref) {
  delete static_cast<std::weak_ptr<Owner>*>(ref);
}
// The owner behind a handler's user data, if it still lives.
template <class Owner>
std::shared_ptr<Owner> lock_weak_ref(gpointer ref) {
  return static_cast<std::weak_ptr<Owner>*>(ref)->lock();
}

// Connects signal of instance to callback, whose user data is a weak reference to owner.
template <class Owner>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Owner>& owner) {
  return g_signal_connect_data(
      instance, signal, callback, weak_ref(owner), [](gpointer ref, GClosure*) { free_weak_ref<Owner>(ref); },
      GConnectFlags{});
}

// A copy of one of owner's handlers taken under its lock, to be called without the lock.
template <class Owner, class Handler>
Handler handler_of(Owner& owner, Handler Owner::*member) {
  std::lock_guard lk(owner.m);
  return owner.*member;
}

// A promise whose reply runs fn while owner lives, on the thread that replies.
template <class Owner>
GstPromise* make_promise(const std::shared_ptr<Owner>& owner,
                         std::function<void(std::shared_ptr<Owner>, GstPromise*)> fn) {
  struct Context {
    std::weak_ptr<Owner> owner;
    std::function<void(std::shared_ptr<Owner>, GstPromise*)> fn;
  };
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer ud) {
        auto* ctx = static_cast<Context*>(ud);
        if (auto o = ctx->owner.lock()) ctx->fn(o, p);
        gst_promise_unref(p);
      },
      new Context{owner, std::move(fn)}, [](gpointer ud) { delete static_cast<Context*>(ud); });
}

// The error a promise carries, if any.
std::optional<std::string> promise_error(GstPromise* p);

// Logs the pipeline's errors and warnings; nobody pops its bus.
GstBusSyncReply log_bus_message(GstBus*, GstMessage* msg, gpointer);

std::string description_text(GstWebRTCSessionDescription* d);
unsigned transceiver_mline(GstWebRTCRTPTransceiver* t);

}  // namespace rtc::detail
