// NativeBridge on the real libvelmora_native.so and on stand-ins built without one export or
// without the GameStream audio group.
#include "native_bridge.h"

#include <dlfcn.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "crypto/fec.h"
#include "crypto/gcm.h"

namespace app {
namespace {

QString libDir() { return QString::fromLocal8Bit(qgetenv("VELMORA_TEST_LIB_DIR")); }
QString realLibrary() { return QString::fromLocal8Bit(qgetenv("VELMORA_NATIVE_LIB")); }

// A function the stand-in exports for the test to read its records.
template <class Fn>
Fn probe(const QString& path, const char* name) {
  void* h = ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
  void* p = h ? ::dlsym(h, name) : nullptr;
  if (h) ::dlclose(h);
  return reinterpret_cast<Fn>(p);
}

TEST(NativeBridgeReal, BindsEveryGroupOfTheRealLibrary) {
  NativeBridge bridge(realLibrary());
  EXPECT_EQ(bridge.initialize(), std::nullopt);
  EXPECT_TRUE(bridge.initialized());
  EXPECT_TRUE(bridge.hasAudio());
  EXPECT_TRUE(bridge.hasDecrypt());
  EXPECT_TRUE(bridge.hasRecovery());
  EXPECT_EQ(bridge.initialize(), std::nullopt);  // a second time changes nothing
  EXPECT_TRUE(bridge.injectText(QString()));     // nothing to send
}

TEST(NativeBridgeReal, LooksBesideTheRunningProgram) {
  EXPECT_EQ(NativeBridge().libraryPath(),
            QCoreApplication::applicationDirPath() + QStringLiteral("/libvelmora_native.so"));
}

TEST(NativeBridgeReal, RefusesARelativePathAndAMissingFile) {
  EXPECT_NE(NativeBridge(QStringLiteral("libvelmora_native.so")).initialize(), std::nullopt);
  NativeBridge missing(libDir() + QStringLiteral("/no-such-native.so"));
  EXPECT_NE(missing.initialize(), std::nullopt);
  EXPECT_FALSE(missing.initialized());
  EXPECT_FALSE(missing.keepDisplayActive());
  EXPECT_EQ(missing.submitGameStreamAudio(QByteArray(10, 'x')), -1);
}

// Sealed by python3-cryptography, opened by the bridge.
TEST(NativeBridgeReal, OpensWhatAnIndependentAesGcmSealed) {
  const char* script =
      "import os\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "for n, a in ((0, 0), (1, 16), (1400, 16), (4000, 3)):\n"
      "    k, iv, aad, pt = os.urandom(16), os.urandom(12), os.urandom(a), os.urandom(n)\n"
      "    print(k.hex(), iv.hex(), aad.hex() or '-', pt.hex() or '-', AESGCM(k).encrypt(iv, pt, aad).hex())\n";
  FILE* p = ::popen(("python3 -c \"" + std::string(script) + "\"").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);

  NativeBridge bridge(realLibrary());
  bridge.initializeCryptoOnly();  // the background receiver's binding is enough
  ASSERT_TRUE(bridge.hasDecrypt());
  NativeBridge unbound(libDir() + QStringLiteral("/no-such-native.so"));  // media opens through OpenSSL
  unbound.initializeCryptoOnly();
  ASSERT_FALSE(unbound.hasDecrypt());
  std::istringstream lines(out);
  std::string k, iv, aad, pt, sealed;
  int cases = 0;
  auto hex = [](const std::string& s) {
    return s == "-" ? QByteArray() : QByteArray::fromHex(QByteArray::fromStdString(s));
  };
  while (lines >> k >> iv >> aad >> pt >> sealed) {
    ++cases;
    QByteArray ct = hex(sealed);
    auto opened = bridge.gcm128Decrypt(hex(aad), ct, hex(k), hex(iv));
    ASSERT_TRUE(opened.has_value()) << "case " << cases;
    EXPECT_EQ(*opened, hex(pt)) << "case " << cases;
    const QByteArray key = hex(k), nonce = hex(iv), ad = hex(aad);
    auto u8 = [](const QByteArray& b) { return reinterpret_cast<const std::uint8_t*>(b.constData()); };
    for (NativeBridge* b : {&bridge, &unbound}) {
      std::unique_ptr<crypto::GcmOpener> software;
      QByteArray plain(ct.size() - 16, '\0');
      const auto n = b->openMediaInto(u8(key), u8(nonce), u8(ad), static_cast<std::size_t>(ad.size()), u8(ct),
                                      static_cast<std::size_t>(ct.size()), software,
                                      reinterpret_cast<std::uint8_t*>(plain.data()));
      EXPECT_EQ(n, pt == "-" ? 0 : static_cast<int>(pt.size() / 2))
          << "case " << cases << (b == &unbound ? " (OpenSSL)" : "");
      EXPECT_EQ(plain, hex(pt)) << "case " << cases;
      EXPECT_EQ(software != nullptr, b == &unbound);  // keyed once, then kept for the stream
      QByteArray forged = ct;
      forged[forged.size() - 1] = static_cast<char>(forged[forged.size() - 1] ^ 1);
      EXPECT_EQ(b->openMediaInto(u8(key), u8(nonce), u8(ad), static_cast<std::size_t>(ad.size()), u8(forged),
                                 static_cast<std::size_t>(forged.size()), software,
                                 reinterpret_cast<std::uint8_t*>(plain.data())),
                -1);
    }
    ct[0] = static_cast<char>(ct[0] ^ 1);
    EXPECT_FALSE(bridge.gcm128Decrypt(hex(aad), ct, hex(k), hex(iv)).has_value()) << "tampered case " << cases;
  }
  EXPECT_EQ(cases, 4);
  // Bad shapes never reach the library.
  QByteArray key(16, 1), nonce(12, 2);
  EXPECT_FALSE(bridge.gcm128Decrypt({}, QByteArray(15, 0), key, nonce).has_value());
  EXPECT_FALSE(bridge.gcm128Decrypt({}, QByteArray(32, 0), key, QByteArray(11, 0)).has_value());
  EXPECT_FALSE(bridge.gcm128Decrypt({}, QByteArray(32, 0), QByteArray(15, 0), nonce).has_value());
}

TEST(NativeBridgeReal, RebuildsLostDataShardsAndRefusesBadShapes) {
  const int k = 20, m = 4, size = 1400;
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> data(k, std::vector<std::uint8_t>(size)),
      parity(m, std::vector<std::uint8_t>(size));
  for (auto& d : data)
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> outp;
  for (auto& d : data) in.push_back(d.data());
  for (auto& p : parity) outp.push_back(p.data());
  ASSERT_EQ(crypto::fec::encode(size, k, m, in.data(), outp.data()), 0);

  QList<std::optional<QByteArray>> shards;
  for (auto& d : data) shards.append(QByteArray(reinterpret_cast<const char*>(d.data()), size));
  for (auto& p : parity) shards.append(QByteArray(reinterpret_cast<const char*>(p.data()), size));
  shards[3].reset();
  shards[17].reset();

  NativeBridge bridge(realLibrary());
  ASSERT_EQ(bridge.initialize(), std::nullopt);
  auto rebuilt = bridge.fecReconstruct(k, m, size, shards);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), k);
  for (int i = 0; i < k; ++i)
    EXPECT_EQ((*rebuilt)[i], QByteArray(reinterpret_cast<const char*>(data[i].data()), size)) << "shard " << i;
  // A received shard comes back as the caller's own array, not a copy.
  EXPECT_EQ((*rebuilt)[0].constData(), shards[0]->constData());
  std::size_t grown = bridge.shardBufferCapacity();
  EXPECT_EQ(grown, std::size_t(k + m) * size);
  EXPECT_EQ(bridge.presentBufferCapacity(), 64u);
  // A smaller block reuses the buffers.
  QList<std::optional<QByteArray>> small{QByteArray(8, 1), std::nullopt, QByteArray(8, 3)};
  EXPECT_TRUE(bridge.fecReconstruct(2, 1, 8, small).has_value());
  EXPECT_EQ(bridge.shardBufferCapacity(), grown);

  auto shortList = shards;
  shortList.removeLast();
  EXPECT_FALSE(bridge.fecReconstruct(k, m, size, shortList).has_value());
  auto wrongLength = shards;
  wrongLength[5] = QByteArray(size - 1, 0);
  EXPECT_FALSE(bridge.fecReconstruct(k, m, size, wrongLength).has_value());
  EXPECT_FALSE(bridge.fecReconstruct(0, m, size, shards).has_value());
  // Too many lost: the library says no.
  auto tooMany = shards;
  for (int i = 0; i < 5; ++i) tooMany[i].reset();
  EXPECT_FALSE(bridge.fecReconstruct(k, m, size, tooMany).has_value());
}

TEST(NativeBridgeStandIn, MissingScaledMoveFailsTheBindingButNotTheCryptoOne) {
  const QString path = libDir() + QStringLiteral("/libfake_native_no_scaled.so");
  NativeBridge bridge(path);
  auto error = bridge.initialize();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->contains(QStringLiteral("velmora_inject_mouse_move_scaled"))) << error->toStdString();
  EXPECT_FALSE(bridge.initialized());
  EXPECT_FALSE(bridge.injectText(QStringLiteral("x")));
  EXPECT_FALSE(bridge.keepDisplayActive());
  EXPECT_FALSE(bridge.initializeGameStreamAudio());
  bridge.injectKey(0x41, 0x1E, true);
  EXPECT_EQ(probe<std::int32_t (*)(std::int32_t)>(path, "velmora_test_key")(0), -1);  // never called

  NativeBridge receiver(path);
  receiver.initializeCryptoOnly();
  EXPECT_TRUE(receiver.hasDecrypt());
  EXPECT_TRUE(receiver.hasRecovery());
}

TEST(NativeBridgeStandIn, WithoutTheAudioGroupOnlyAudioIsUnavailable) {
  const QString path = libDir() + QStringLiteral("/libfake_native_no_audio.so");
  NativeBridge bridge(path);
  ASSERT_EQ(bridge.initialize(), std::nullopt);
  EXPECT_FALSE(bridge.hasAudio());
  EXPECT_FALSE(bridge.initializeGameStreamAudio());
  EXPECT_EQ(bridge.submitGameStreamAudio(QByteArray(200, 'a')), -1);
  bridge.destroyGameStreamAudio();
  EXPECT_TRUE(bridge.keepDisplayActive());
  EXPECT_EQ(probe<std::int32_t (*)()>(path, "velmora_test_remote_display")(), 1);
  EXPECT_TRUE(bridge.clearDisplayActive());
  EXPECT_EQ(probe<std::int32_t (*)()>(path, "velmora_test_remote_display")(), 0);
  bridge.injectKey(0x41, 0x1E, true);
  EXPECT_EQ(probe<std::int32_t (*)(std::int32_t)>(path, "velmora_test_key")(1), 0x1E);
  EXPECT_TRUE(bridge.hasDecrypt());
}

TEST(NativeBridgeStandIn, TextAndAudioLimits) {
  const QString path = libDir() + QStringLiteral("/libfake_native.so");
  NativeBridge bridge(path);
  ASSERT_EQ(bridge.initialize(), std::nullopt);
  auto calls = probe<std::int32_t (*)()>(path, "velmora_test_text_calls");
  auto length = probe<std::int32_t (*)()>(path, "velmora_test_text_length");
  // 65,536 UTF-8 bytes pass (two-byte characters make the count differ from the length).
  EXPECT_TRUE(bridge.injectText(QString(32768, QChar(0x00E9))));
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(length(), 65536);
  EXPECT_FALSE(bridge.injectText(QString(65537, QLatin1Char('a'))));
  EXPECT_EQ(calls(), 1);
  EXPECT_TRUE(bridge.injectText(QString()));
  EXPECT_EQ(calls(), 1);

  auto audioCalls = probe<std::int32_t (*)()>(path, "velmora_test_audio_calls");
  auto audioPointer = probe<const std::uint8_t* (*)()>(path, "velmora_test_audio_pointer");
  ASSERT_TRUE(bridge.initializeGameStreamAudio());
  QByteArray packet(300, 'p');
  EXPECT_EQ(bridge.submitGameStreamAudio(packet), 0);
  // The packet reaches the library as it is, without a copy of the bridge's.
  EXPECT_EQ(audioPointer(), reinterpret_cast<const std::uint8_t*>(packet.constData()));
  EXPECT_EQ(bridge.submitGameStreamAudio(QByteArray()), -1);
  EXPECT_EQ(bridge.submitGameStreamAudio(QByteArray(16385, 'p')), -1);
  EXPECT_EQ(bridge.submitGameStreamAudio(QByteArray(16384, 'p')), 0);
  EXPECT_EQ(audioCalls(), 2);
}

}  // namespace
}  // namespace app
