// The sign-in, settings, preferences and log services behind the client ports that the
// signaling and device services take (start-up puts them in place; tests keep their fakes).
#pragma once

namespace app {

class CoreServices;

// Fills the core's client ports with its AuthService/AuthNotifier, SettingsNotifier and
// Preferences, and the LogService.
void useSignInServices(CoreServices& core);

}  // namespace app
