// The client's one binding of the native library libvelmora_native.so, opened by absolute path
// from the executable's folder. Every method reports failure as false, -1 or nothing and never
// throws (but destroyGameStreamAudio, which passes on a failure of the library call).
//
// The two per-packet paths allocate nothing per call but their result: the decrypted packet is
// written straight into the returned array, and the shard block of the erasure recovery is a
// scratch buffer of the bridge that only grows. Received data shards come back as shared copies
// of the caller's arrays; only the rebuilt ones are new.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace crypto {
class GcmOpener;
}

namespace app {

class NativeBridge : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kLibraryName = "libvelmora_native.so";
  static constexpr int kMaxTextBytes = 65536;
  static constexpr int kMaxAudioPacket = 16384;

  // The UI side's bridge is the core services'; a background worker makes its own.
  // `libraryPath` empty: the library beside the running executable.
  explicit NativeBridge(QString libraryPath = {});
  ~NativeBridge() override;

  QString libraryPath() const { return path_; }

  // Full binding; once. The reason when the library is missing, one of the required exports is
  // missing or velmora_init fails; the bridge then stays unbound. Nothing on success.
  std::optional<QString> initialize();
  // Only the decryption and recovery exports, for a background receiver; failures are silent.
  void initializeCryptoOnly();
  bool initialized() const { return initialized_; }

  void injectMouseMove(int x, int y, bool absolute);
  void injectMouseButton(int button, bool pressed);
  void injectKey(int keyCode, int scanCode, bool pressed);
  void injectMouseScroll(int delta);
  bool injectText(const QString& text);

  bool keepDisplayActive();
  bool clearDisplayActive();

  bool initializeGameStreamAudio();
  int submitGameStreamAudio(QByteArrayView packet);
  void destroyGameStreamAudio();

  // AES-128-GCM: the plaintext, or nothing for a bad key (16 bytes), nonce (12), input shorter
  // than its 16-byte tag, a tag that does not match, or no export.
  std::optional<QByteArray> gcm128Decrypt(QByteArrayView additionalData, QByteArrayView ciphertextWithTag,
                                          QByteArrayView key, QByteArrayView nonce);
  // The same into the caller's `out` (ciphertextWithTag.size() - 16 bytes): the plaintext length,
  // or -1.
  std::int32_t gcm128DecryptInto(QByteArrayView additionalData, QByteArrayView ciphertextWithTag, QByteArrayView key,
                                 QByteArrayView nonce, std::uint8_t* out);
  // A media payload (sealedLen bytes with the tag) opened into `out` with `key` (16 bytes) and
  // `nonce` (12): by the native library when bound, else by OpenSSL through `software`, keyed on
  // first use. The plaintext length, or -1.
  std::int32_t openMediaInto(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* additionalData,
                             std::size_t additionalLen, const std::uint8_t* sealed, std::size_t sealedLen,
                             std::unique_ptr<crypto::GcmOpener>& software, std::uint8_t* out);

  // Reed-Solomon recovery of one block: `shards` holds data then parity shards, each shardSize
  // bytes or nothing when lost. The data shards, or nothing for a bad shape or a failed recovery.
  std::optional<QList<QByteArray>> fecReconstruct(int dataShards, int parityShards, int shardSize,
                                                  const QList<std::optional<QByteArray>>& shards);
  // The same on one block in place: `shards` holds the data then parity shards of shardSize
  // bytes, present[i] whether shard i arrived; the lost data shards are rebuilt where they lie.
  bool fecReconstructInPlace(int dataShards, int parityShards, int shardSize, std::uint8_t* shards,
                             const std::uint8_t* present);

  // What is bound (tests and start-up reports).
  bool hasAudio() const { return audioInit_ != nullptr; }
  bool hasDecrypt() const { return gcmDecrypt_ != nullptr; }
  bool hasRecovery() const { return fecReconstruct_ != nullptr; }
  std::size_t shardBufferCapacity() const { return shards_.size(); }
  std::size_t presentBufferCapacity() const { return present_.size(); }

 private:
  bool open(QString* error);
  void* symbol(const char* name, QString* error);
  void bindCrypto();

  QString path_;
  void* handle_ = nullptr;
  bool initialized_ = false;

  void (*mouseMove_)(std::int32_t, std::int32_t, std::int32_t) = nullptr;
  void (*mouseButton_)(std::int32_t, std::int32_t) = nullptr;
  void (*key_)(std::int32_t, std::int32_t, std::int32_t) = nullptr;
  void (*scroll_)(std::int32_t) = nullptr;
  std::int32_t (*text_)(const std::uint8_t*, std::int32_t) = nullptr;
  void (*keepDisplay_)() = nullptr;
  void (*clearDisplay_)() = nullptr;
  std::int32_t (*setRemoteDisplay_)(std::int32_t) = nullptr;
  std::int32_t (*keepHostReachable_)() = nullptr;
  std::int32_t (*audioInit_)() = nullptr;
  std::int32_t (*audioSubmit_)(const std::uint8_t*, std::int32_t) = nullptr;
  void (*audioDestroy_)() = nullptr;
  std::int32_t (*gcmDecrypt_)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::intptr_t,
                              const std::uint8_t*, std::intptr_t, std::uint8_t*) = nullptr;
  std::int32_t (*fecReconstruct_)(std::intptr_t, std::intptr_t, std::intptr_t, std::uint8_t*,
                                  const std::uint8_t*) = nullptr;

  // Scratch of the recovery: one block of shards and the present flags; they only grow.
  std::vector<std::uint8_t> shards_;
  std::vector<std::uint8_t> present_;
};

}  // namespace app
