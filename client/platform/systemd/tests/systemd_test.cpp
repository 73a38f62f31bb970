// The notification reaches a real datagram socket standing in for systemd's.
#include "platform/systemd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace {

class NotifySocket : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("NOTIFY_SOCKET")) old_ = old;
    char tmpl[] = "/tmp/velmora-systemd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    if (old_)
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
  }
  std::string receive() {
    std::array<char, 512> buf{};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::optional<std::string> old_;
};

TEST_F(NotifySocket, StateArrivesAsSent) {
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  EXPECT_TRUE(platform::systemd::has_notify_socket());
  auto st = platform::systemd::notify("READY=1\nSTATUS=running");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(receive(), "READY=1\nSTATUS=running");
}

TEST_F(NotifySocket, WithoutASocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::systemd::has_notify_socket());
  auto st = platform::systemd::notify("READY=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "sd_notify: NOTIFY_SOCKET is not set");

  // An empty one counts as none for the check, and sd_notify refuses it.
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(platform::systemd::has_notify_socket());
  EXPECT_FALSE(platform::systemd::notify("READY=1"));
  EXPECT_EQ(receive(), "");
}

TEST_F(NotifySocket, ASocketThatIsGoneIsAnError) {
  const std::string gone = dir_ + "/gone";
  ::setenv("NOTIFY_SOCKET", gone.c_str(), 1);
  auto st = platform::systemd::notify("READY=1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("sd_notify"), std::string::npos) << st.error();
}

}  // namespace
