// Sign-in's part of the composition root, over the core's: the sign-in state and the service that
// signs in and refreshes, each made on first use (the state starts loading the stored sign-in
// then). The runner's root owns one; a test makes its own over a core of its own.
#pragma once

#include "core_services.h"

namespace app {

class AuthNotifier;
class AuthService;

class SignInServices {
 public:
  explicit SignInServices(CoreServices& core);
  ~SignInServices();
  SignInServices(const SignInServices&) = delete;
  SignInServices& operator=(const SignInServices&) = delete;

  CoreServices& core() { return core_; }
  AuthNotifier& authNotifier();
  AuthService& authService();

 private:
  CoreServices& core_;
  AuthNotifier* authNotifier_ = nullptr;
  AuthService* authService_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
