#include "rtc/asio.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>
#include <optional>
#include <vector>

namespace rtc {
namespace {

namespace asio = boost::asio;

struct Slot {
  std::mutex m;
  std::optional<asio::any_io_executor> ex;
};

// One per execution context: its shutdown (the context's destructor, before any service is
// destroyed) empties every slot made for it.
class ExecutorSlots final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ExecutorSlots(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lk(m_);
    if (down_) {
      std::lock_guard sl(slot->m);
      slot->ex.reset();
      return;
    }
    std::erase_if(slots_, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
    slots_.push_back(slot);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Slot>> slots;
    {
      std::lock_guard lk(m_);
      down_ = true;
      slots.swap(slots_);
    }
    for (auto& w : slots) {
      if (auto slot = w.lock()) {
        std::optional<asio::any_io_executor> gone;
        {
          std::lock_guard sl(slot->m);
          gone.swap(slot->ex);
        }
      }
    }
  }

  std::mutex m_;
  bool down_ = false;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace

Executor asio_executor(asio::any_io_executor ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  auto slot = std::make_shared<Slot>();
  slot->ex = std::move(ex);
  asio::use_service<ExecutorSlots>(ctx).add(slot);
  return Executor([slot](Executor::Task t) {
    std::lock_guard lk(slot->m);
    if (slot->ex) asio::post(*slot->ex, std::move(t));
  });
}

}  // namespace rtc
