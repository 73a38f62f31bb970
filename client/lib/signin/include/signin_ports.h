// The sign-in, settings, preferences and log services behind the client ports that the
// signaling and device services take (start-up puts them in place; tests keep their fakes).
#pragma once

namespace app {

class ClientPorts;

// Fills `ports` with the container's AuthService/AuthNotifier, SettingsNotifier, Preferences
// and LogService.
void useSignInServices(ClientPorts& ports);

}  // namespace app
