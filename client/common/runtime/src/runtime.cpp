#include "runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace runtime {
namespace {

thread_local bool t_runtime_thread = false;

// Owns the blocking pool of one context; joined before the context's scheduler goes away.
class BlockingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingService(asio::execution_context& ctx, unsigned threads = 8)
      : asio::execution_context::service(ctx), pool_(threads == 0 ? 1 : threads) {}
  ~BlockingService() override { shutdown(); }
  void shutdown() override { pool_.join(); }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
};

asio::execution_context::id BlockingService::id;

}  // namespace

bool on_runtime_thread() noexcept { return t_runtime_thread; }

namespace detail {

asio::thread_pool::executor_type blocking_executor(const Executor& ex) {
  return asio::use_service<BlockingService>(asio::query(ex, asio::execution::context)).pool().get_executor();
}

}  // namespace detail

struct Runtime::Impl {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  std::mutex mu;
  bool stopped = false;

  explicit Impl(unsigned threads) : ctx(static_cast<int>(threads)), guard(ctx.get_executor()) {}
};

Runtime::Runtime(RuntimeOptions options) {
  unsigned n = options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(n);
  asio::make_service<BlockingService>(impl_->ctx, options.blocking_threads);
  impl_->workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      t_runtime_thread = true;
      impl_->ctx.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
}

asio::io_context& Runtime::context() { return impl_->ctx; }
Executor Runtime::executor() { return impl_->ctx.get_executor(); }
unsigned Runtime::worker_threads() const { return static_cast<unsigned>(impl_->workers.size()); }

void Runtime::run() {
  t_runtime_thread = true;
  impl_->ctx.run();
  t_runtime_thread = false;
}

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guard.reset();
  impl_->ctx.stop();
  if (on_runtime_thread()) return;  // the destructor joins
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
}

}  // namespace runtime
