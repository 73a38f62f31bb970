#include "base/unique_fd.h"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::close() noexcept {
  const int old = release();
  return old >= 0 ? ::close(old) : 0;
}

}  // namespace base
