#pragma once
// A user the test makes with useradd (as root), with a home, removed with userdel -r afterwards.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/user_files.h"

namespace file_transfer::testing {

// A user the test makes, with a home, for the Desktop upload; removed afterwards.
class ScratchUser {
 public:
  ScratchUser() {
    name_ = "velmora-ft-" + std::to_string(::getpid());
    ok_ = std::system(("useradd -m -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~ScratchUser() {
    if (ok_) (void)std::system(("userdel -r " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }
  base::Result<platform::UserIdentity> identity() const {
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) return base::Err("scratch user not found");
    return platform::identity_for_uid(pw->pw_uid);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace file_transfer::testing
