#include "streaming/registration.h"

#include <unistd.h>

#include <mutex>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/log.h"
#include "streaming/admission.h"
#include "streaming/dispatch.h"
#include "streaming/hooks.h"
#include "token_store/token_store.h"

namespace streaming {
namespace {

std::mutex g_loader_mu;
std::function<std::optional<std::string>()> g_loader;

std::optional<std::string> load_identity() {
  std::function<std::optional<std::string>()> loader;
  {
    std::lock_guard l(g_loader_mu);
    loader = g_loader;
  }
  return loader ? loader() : token_store::load_device_identity();
}

// Cancels a receiver and waits for it to be gone.
runtime::Task<void> stop_receiver(std::optional<runtime::JoinHandle<void>> task) {
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

// Both of the service's receivers, cancelled and awaited.
runtime::Task<void> stop_receivers(StreamingService& service) {
  auto priority = std::move(service.priority_receiver_task);
  auto normal = std::move(service.signaling_receiver_task);
  service.priority_receiver_task.reset();
  service.signaling_receiver_task.reset();
  co_await stop_receiver(std::move(priority));
  co_await stop_receiver(std::move(normal));
}

runtime::Task<base::Status> connect_locked(signaling::SharedSignalingClient client) {
  auto g = co_await client->lock();
  base::Status st = co_await signaling::connect(*g);
  co_return st;
}

struct Subscription {
  std::optional<signaling::IncomingReceiver> rx;
  std::optional<runtime::mpsc::Sender<SignalingMessage>> writer;
  std::string url;
};

runtime::Task<Subscription> subscribe_locked(signaling::SharedSignalingClient client) {
  Subscription s;
  auto g = co_await client->lock();
  if (g->incoming_rx) s.rx = g->incoming_rx->resubscribe();
  s.writer = g->writer_tx;
  s.url = g->signaling_url;
  co_return s;
}

runtime::Task<base::Status> register_locked(signaling::SharedSignalingClient client, std::string device_name,
                                            bool always_on) {
  auto g = co_await client->lock();
  RegistrationInputs in;
  in.device_name = machine_device_name(device_name);
  if (!always_on) {
    auto id = base::Uuid::new_v4();
    if (!id.ok()) co_return id.err();
    in.device_id = id->hyphenated();
  }
  if (registration_may_carry_gamestream(*g)) in.gamestream = co_await g->gamestream->registration();
  in.stored_identity = load_identity();
  SignalingMessage m = registration_message(in, always_on);
  base::Status st = co_await signaling::send(*g, std::move(m));
  if (!st.ok()) co_return st;
  if (always_on) {
    VLOG_INFO(kLogTarget, "Registered as always-on device (no connection code)");
  } else {
    VLOG_INFO(kLogTarget, "Registered as host (will receive connection code)");
  }
  co_return base::ok();
}

}  // namespace

void set_device_identity_loader(std::function<std::optional<std::string>()> loader) {
  std::lock_guard l(g_loader_mu);
  g_loader = std::move(loader);
}

bool registration_may_carry_gamestream(const signaling::SignalingClient& c) {
  const auto& u = c.signaling_url;
  return c.access_token && (u.rfind("https://", 0) == 0 || u.rfind("wss://", 0) == 0);
}

SignalingMessage registration_message(const RegistrationInputs& in, bool always_on) {
  std::vector<std::string> addresses;
  std::optional<std::uint16_t> port;
  std::optional<std::string> cert;
  signaling::GameStreamUdpCandidates udp;
  if (in.gamestream) {
    addresses = in.gamestream->addresses;
    port = in.gamestream->port;
    cert = in.gamestream->certificate_sha256;
    udp = in.gamestream->udp_candidates;
  }
  if (always_on) {
    return msg::RegisterDevice{in.device_name, in.stored_identity, std::move(addresses),
                               port,           std::move(cert),    std::move(udp)};
  }
  return msg::RegisterHost{in.device_name, in.device_id,    in.stored_identity, std::move(addresses),
                           port,           std::move(cert), std::move(udp)};
}

std::string machine_device_name_from(const std::optional<std::string>& host_name, const std::string& fallback) {
  if (!host_name || !base::valid_utf8(*host_name)) return fallback;
  std::string t(base::trim(*host_name));
  return t.empty() ? fallback : t;
}

std::string machine_device_name(const std::string& fallback) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return machine_device_name_from(std::nullopt, fallback);
  return machine_device_name_from(std::string(buf), fallback);
}

runtime::Task<std::vector<std::shared_ptr<rtc::DataChannel>>> viewer_input_channels(SharedViewers viewers) {
  std::vector<std::shared_ptr<rtc::DataChannel>> out;
  out.reserve(4);
  auto g = co_await viewers->lock();
  for (const auto& [id, s] : *g) out.push_back(s.input_reliable);
  co_return out;
}

runtime::Task<base::Status> run_signaling_receiver(std::shared_ptr<StreamingService> service, std::string device_name,
                                                   bool always_on) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The old receivers go first: the connect below ends their broadcast, which they would
  // otherwise take for a lost transport.
  co_await stop_receivers(*service);

  base::Status connected = co_await connect_locked(service->signaling);
  if (!connected.ok()) co_return connected;

  Subscription first = co_await subscribe_locked(service->signaling);
  if (!first.rx || !first.writer) co_return base::Err("Priority signaling receiver was not initialized");
  SessionContext ctx = SessionContext::of(*service, ex, first.url);
  AdmissionContext admission{*first.writer,
                             service->tables.viewers,
                             service->tables.pending_viewers,
                             service->tables.pending_viewer_signal,
                             service->setup.webrtc_status,
                             service->setup.setups_in_progress,
                             ctx.hooks};
  service->priority_receiver_task =
      runtime::spawn(ex, run_priority_signaling_receiver(std::move(*first.rx), admission));

  Subscription second = co_await subscribe_locked(service->signaling);
  if (!second.rx) co_return base::Err("Signaling receiver was not initialized");
  service->signaling_receiver_task = runtime::spawn(ex, handle_signaling_message(std::move(*second.rx), ctx));

  base::Status registered = co_await register_locked(service->signaling, std::move(device_name), always_on);
  co_return registered;
}

runtime::Task<void> stop_signaling_receiver(std::shared_ptr<StreamingService> service) {
  co_await stop_receivers(*service);
  auto g = co_await service->signaling->lock();
  signaling::disconnect(*g);
}

}  // namespace streaming
