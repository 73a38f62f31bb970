#include "gamestream_host/session.h"

#include "crypto/control_mac.h"

namespace gamestream_host {

GameStreamSession::~GameStreamSession() {
  crypto::cleanse(session_key);
  crypto::cleanse(audio_key);
  crypto::cleanse(iv);
}

SessionKeyCopy::~SessionKeyCopy() {
  crypto::cleanse(session_key);
  crypto::cleanse(iv);
}

}  // namespace gamestream_host
