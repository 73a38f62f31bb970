#include "native_bridge.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

#include <cstring>

#include "crypto/gcm.h"

namespace app {

namespace {
// The exports the binding checks for without calling them (rows 3 and 8 to 33 of its table but
// those it keeps), in the library's order.
constexpr const char* kPresenceOnly[] = {
    "velmora_inject_mouse_move_scaled",
    "velmora_input_permission_status",
    "velmora_request_input_permission",
    "velmora_screen_capture_permission_status",
    "velmora_request_screen_capture_permission",
    "velmora_force_dwm_flush",
    "velmora_is_dwm_enabled",
    "velmora_force_cursor_refresh",
};
constexpr const char* kPresenceOnlyAfter[] = {
    "velmora_clear_host_reachable",  "velmora_display_is_asleep",       "velmora_start_frame_forcing",
    "velmora_stop_frame_forcing",    "velmora_is_frame_forcing_active", "velmora_force_frame_update",
    "velmora_service_is_running",    "velmora_service_connect",         "velmora_service_disconnect",
    "velmora_service_start_capture", "velmora_service_stop_capture",    "velmora_service_get_frame",
    "velmora_service_is_connected",  "velmora_service_is_capturing",    "velmora_free_buffer",
};

template <class Fn>
Fn as(void* p) {
  Fn f;
  static_assert(sizeof f == sizeof p);
  std::memcpy(&f, &p, sizeof p);
  return f;
}
}  // namespace

NativeBridge::NativeBridge(QString libraryPath) : path_(std::move(libraryPath)) {
  // The running executable's folder, known also before the application object exists.
  if (path_.isEmpty())
    path_ = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath() + QLatin1Char('/') +
            QLatin1String(kLibraryName);
}

// The library stays loaded for the life of the process: its threads (decoder, audio) may outlive
// the bridge object.
NativeBridge::~NativeBridge() = default;

bool NativeBridge::open(QString* error) {
  if (handle_) return true;
  // By absolute path only: never the loader's search path or the current folder.
  if (!path_.startsWith(QLatin1Char('/'))) {
    if (error) *error = QStringLiteral("native library path is not absolute: ") + path_;
    return false;
  }
  handle_ = ::dlopen(QFile::encodeName(path_).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    if (error) *error = QString::fromLocal8Bit(::dlerror());
    return false;
  }
  return true;
}

void* NativeBridge::symbol(const char* name, QString* error) {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p && error) {
    const char* why = ::dlerror();
    *error = why ? QString::fromLocal8Bit(why) : QStringLiteral("undefined symbol: ") + QLatin1String(name);
  }
  return p;
}

std::optional<QString> NativeBridge::initialize() {
  if (initialized_) return std::nullopt;
  QString error;
  if (!open(&error)) return error;
  void* init = symbol("velmora_init", &error);
  if (!init) return error;
  std::int32_t status = as<std::int32_t (*)()>(init)();
  if (status != 0) return QStringLiteral("Failed to initialize native library: ") + QString::number(status);

  struct Kept {
    const char* name;
    void** slot;
  };
  void* mouseMove = nullptr;
  void* mouseButton = nullptr;
  void* key = nullptr;
  void* scroll = nullptr;
  void* text = nullptr;
  void* keep = nullptr;
  void* clear = nullptr;
  void* remote = nullptr;
  void* reachable = nullptr;
  // Rows 2 to 33 in order; each must be there.
  if (!(mouseMove = symbol("velmora_inject_mouse_move", &error))) return error;
  if (!symbol(kPresenceOnly[0], &error)) return error;
  const Kept input[] = {{"velmora_inject_mouse_button", &mouseButton},
                        {"velmora_inject_key", &key},
                        {"velmora_inject_mouse_scroll", &scroll},
                        {"velmora_inject_text", &text}};
  for (const Kept& k : input)
    if (!(*k.slot = symbol(k.name, &error))) return error;
  for (std::size_t i = 1; i < std::size(kPresenceOnly); ++i)
    if (!symbol(kPresenceOnly[i], &error)) return error;
  const Kept display[] = {{"velmora_keep_display_active", &keep},
                          {"velmora_clear_display_active", &clear},
                          {"velmora_set_remote_display_active", &remote},
                          {"velmora_keep_host_reachable", &reachable}};
  for (const Kept& k : display)
    if (!(*k.slot = symbol(k.name, &error))) return error;
  for (const char* name : kPresenceOnlyAfter)
    if (!symbol(name, &error)) return error;

  mouseMove_ = as<decltype(mouseMove_)>(mouseMove);
  mouseButton_ = as<decltype(mouseButton_)>(mouseButton);
  key_ = as<decltype(key_)>(key);
  scroll_ = as<decltype(scroll_)>(scroll);
  text_ = as<decltype(text_)>(text);
  keepDisplay_ = as<decltype(keepDisplay_)>(keep);
  clearDisplay_ = as<decltype(clearDisplay_)>(clear);
  setRemoteDisplay_ = as<decltype(setRemoteDisplay_)>(remote);
  keepHostReachable_ = as<decltype(keepHostReachable_)>(reachable);

  // The audio group binds as a whole or not at all.
  void* audioInit = symbol("velmora_gamestream_audio_initialize", nullptr);
  void* audioSubmit = symbol("velmora_gamestream_audio_submit", nullptr);
  void* audioDestroy = symbol("velmora_gamestream_audio_destroy", nullptr);
  void* audioDropped = symbol("velmora_gamestream_audio_dropped_packets", nullptr);
  if (audioInit && audioSubmit && audioDestroy && audioDropped) {
    audioInit_ = as<decltype(audioInit_)>(audioInit);
    audioSubmit_ = as<decltype(audioSubmit_)>(audioSubmit);
    audioDestroy_ = as<decltype(audioDestroy_)>(audioDestroy);
  } else {
    audioInit_ = nullptr;
    audioSubmit_ = nullptr;
    audioDestroy_ = nullptr;
  }
  bindCrypto();
  initialized_ = true;
  return std::nullopt;
}

void NativeBridge::bindCrypto() {
  if (!gcmDecrypt_) gcmDecrypt_ = as<decltype(gcmDecrypt_)>(symbol("velmora_gcm128_decrypt", nullptr));
  if (!fecReconstruct_) fecReconstruct_ = as<decltype(fecReconstruct_)>(symbol("velmora_fec_reconstruct", nullptr));
}

void NativeBridge::initializeCryptoOnly() {
  if (initialized_ || gcmDecrypt_) return;
  if (!open(nullptr)) return;
  bindCrypto();
}

void NativeBridge::injectMouseMove(int x, int y, bool absolute) {
  if (initialized_ && mouseMove_) mouseMove_(x, y, absolute ? 1 : 0);
}

void NativeBridge::injectMouseButton(int button, bool pressed) {
  if (initialized_ && mouseButton_) mouseButton_(button, pressed ? 1 : 0);
}

void NativeBridge::injectKey(int keyCode, int scanCode, bool pressed) {
  if (initialized_ && key_) key_(keyCode, scanCode, pressed ? 1 : 0);
}

void NativeBridge::injectMouseScroll(int delta) {
  if (initialized_ && scroll_) scroll_(delta);
}

bool NativeBridge::injectText(const QString& text) {
  if (text.isEmpty()) return true;
  if (!initialized_ || !text_) return false;
  QByteArray utf8 = text.toUtf8();
  if (utf8.size() > kMaxTextBytes) return false;
  return text_(reinterpret_cast<const std::uint8_t*>(utf8.constData()), static_cast<std::int32_t>(utf8.size())) == 0;
}

bool NativeBridge::keepDisplayActive() {
  if (!initialized_) return false;
  if (setRemoteDisplay_) return setRemoteDisplay_(1) == 0;
  if (!keepDisplay_) return false;
  keepDisplay_();
  return true;
}

bool NativeBridge::clearDisplayActive() {
  if (!initialized_) return false;
  if (setRemoteDisplay_) return setRemoteDisplay_(0) == 0;
  if (!clearDisplay_) return false;
  clearDisplay_();
  return true;
}

bool NativeBridge::initializeGameStreamAudio() { return initialized_ && audioInit_ && audioInit_() == 0; }

// The library copies the packet before it returns, so the caller's bytes are passed as they are.
int NativeBridge::submitGameStreamAudio(QByteArrayView packet) {
  if (!initialized_ || !audioSubmit_) return -1;
  if (packet.isEmpty() || packet.size() > kMaxAudioPacket) return -1;
  return audioSubmit_(reinterpret_cast<const std::uint8_t*>(packet.data()), static_cast<std::int32_t>(packet.size()));
}

void NativeBridge::destroyGameStreamAudio() {
  if (audioDestroy_) audioDestroy_();
}

std::int32_t NativeBridge::gcm128DecryptInto(QByteArrayView additionalData, QByteArrayView ciphertextWithTag,
                                             QByteArrayView key, QByteArrayView nonce, std::uint8_t* out) {
  if (!gcmDecrypt_ || key.size() != 16 || nonce.size() != 12 || ciphertextWithTag.size() < 16 || !out) return -1;
  auto u8 = [](QByteArrayView v) { return reinterpret_cast<const std::uint8_t*>(v.data()); };
  return gcmDecrypt_(u8(key), u8(nonce), additionalData.isEmpty() ? nullptr : u8(additionalData), additionalData.size(),
                     u8(ciphertextWithTag), ciphertextWithTag.size(), out);
}

std::int32_t NativeBridge::openMediaInto(const std::uint8_t* key, const std::uint8_t* nonce,
                                         const std::uint8_t* additionalData, std::size_t additionalLen,
                                         const std::uint8_t* sealed, std::size_t sealedLen,
                                         std::unique_ptr<crypto::GcmOpener>& software, std::uint8_t* out) {
  if (gcmDecrypt_) {
    return gcm128DecryptInto(QByteArrayView(additionalData, static_cast<qsizetype>(additionalLen)),
                             QByteArrayView(sealed, static_cast<qsizetype>(sealedLen)), QByteArrayView(key, 16),
                             QByteArrayView(nonce, 12), out);
  }
  if (sealedLen < crypto::kGcmTagBytes) return -1;
  if (!software) software = crypto::GcmOpener::create(key);
  return software ? software->open(nonce, additionalData, additionalLen, sealed, sealedLen, out) : -1;
}

std::optional<QByteArray> NativeBridge::gcm128Decrypt(QByteArrayView additionalData, QByteArrayView ciphertextWithTag,
                                                      QByteArrayView key, QByteArrayView nonce) {
  if (ciphertextWithTag.size() < 16) return std::nullopt;
  // The plaintext goes straight into the result: the one allocation of the call.
  QByteArray plain(ciphertextWithTag.size() - 16, Qt::Uninitialized);
  const std::int32_t n =
      gcm128DecryptInto(additionalData, ciphertextWithTag, key, nonce, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (n < 0) return std::nullopt;
  plain.truncate(n);
  return plain;
}

bool NativeBridge::fecReconstructInPlace(int dataShards, int parityShards, int shardSize, std::uint8_t* shards,
                                         const std::uint8_t* present) {
  if (!fecReconstruct_ || shardSize <= 0 || dataShards <= 0 || parityShards <= 0 || !shards || !present) return false;
  return fecReconstruct_(shardSize, dataShards, parityShards, shards, present) == 0;
}

std::optional<QList<QByteArray>> NativeBridge::fecReconstruct(int dataShards, int parityShards, int shardSize,
                                                              const QList<std::optional<QByteArray>>& shards) {
  if (!fecReconstruct_ || shardSize <= 0 || dataShards <= 0 || parityShards <= 0) return std::nullopt;
  const qsizetype count = static_cast<qsizetype>(dataShards) + parityShards;
  if (shards.size() != count) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(shardSize);
  const std::size_t block = static_cast<std::size_t>(count) * size;
  if (shards_.size() < block) shards_.assign(block, 0);
  if (present_.size() < static_cast<std::size_t>(count)) present_.assign(std::max<std::size_t>(count, 64), 0);

  bool lostData = false;
  for (qsizetype i = 0; i < count; ++i) {
    if (shards[i] && shards[i]->size() != shardSize) return std::nullopt;
    if (!shards[i] && i < dataShards) lostData = true;
  }
  QList<QByteArray> out;
  out.reserve(dataShards);
  if (!lostData) {
    // Nothing to rebuild: the received data shards are the answer.
    for (int i = 0; i < dataShards; ++i) out.append(*shards[i]);
    return out;
  }
  for (qsizetype i = 0; i < count; ++i) {
    std::uint8_t* slot = shards_.data() + static_cast<std::size_t>(i) * size;
    if (shards[i]) {
      std::memcpy(slot, shards[i]->constData(), size);
      present_[i] = 1;
    } else {
      std::memset(slot, 0, size);
      present_[i] = 0;
    }
  }
  if (fecReconstruct_(shardSize, dataShards, parityShards, shards_.data(), present_.data()) != 0) return std::nullopt;
  for (int i = 0; i < dataShards; ++i) {
    // A received shard is returned as a shared copy of the caller's array; a rebuilt one is new.
    if (shards[i])
      out.append(*shards[i]);
    else
      out.append(
          QByteArray(reinterpret_cast<const char*>(shards_.data()) + static_cast<std::size_t>(i) * size, shardSize));
  }
  return out;
}

}  // namespace app
