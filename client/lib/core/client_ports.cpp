#include "client_ports.h"
#include "viewer_log.h"


namespace app {
namespace {

constexpr const char* kClientPortsTag = "ClientPorts";

// Stand-ins until the sign-in, settings and log services are wired in: no token, the loopback
// development server, and an upload that only says it did not run.
class NoAuth final : public AuthAccess {
 public:
  QString accessToken() const override { return {}; }
  bool isTokenExpired() const override { return false; }
  Future<bool> refreshAccessToken() override { return completedFuture(false); }
  Future<bool> recoverRefusedToken() override { return completedFuture(false); }
  void forceLogoutDueToExpiredToken() override {}
};

class FixedSettings final : public SettingsAccess {
 public:
  QString serverUrl() const override { return QStringLiteral("http://127.0.0.1:8080"); }
};

class NoDiagnostics final : public DiagnosticsAccess {
 public:
  void uploadDiagnostics(const QString&, const QString&, const QString& requestId) override {
    vlog::warning(kClientPortsTag, "No log uploader for request " + requestId);
  }
};

}  // namespace

ClientPorts::ClientPorts()
    : auth_(std::make_unique<NoAuth>()),
      settings_(std::make_unique<FixedSettings>()),
      preferences_(std::make_unique<MemoryPreferences>()),
      diagnostics_(std::make_unique<NoDiagnostics>()) {}

ClientPorts::~ClientPorts() = default;

}  // namespace app
