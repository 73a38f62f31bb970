#pragma once
// One owned file descriptor, closed when its owner goes: every path releases it, including the
// early returns and the ones added later.

#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the fd held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports close(2)'s result (0, or -1 with errno), for the callers that must
  // know whether the data reached the file.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace base
