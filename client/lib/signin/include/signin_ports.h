// The sign-in, settings, preferences and log services behind the client ports that the
// signaling and device services take (the app root makes its ports of them; tests keep their
// stand-ins).
#pragma once

#include "client_ports.h"

namespace app {

class SignInServices;

// Adapters over sign-in's AuthService/AuthNotifier, the core's SettingsNotifier and Preferences,
// and the LogService; they hold those services, which outlive the ports.
ClientPorts::Adapters signInPorts(SignInServices& signIn);

}  // namespace app
