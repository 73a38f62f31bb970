#include <gtest/gtest.h>

#include "signaling/url.h"

namespace signaling {
namespace {

TEST(SignalingUrl, SchemeMappingIsByteExactAndNothingIsNormalised) {
  struct Case {
    const char* base;
    const char* ws;
  };
  for (const Case& c :
       {Case{"https://h.example", "wss://h.example/ws"}, Case{"http://h:8080", "ws://h:8080/ws"},
        Case{"wss://h", "wss://h/ws"}, Case{"HTTPS://h", "HTTPS://h/ws"}, Case{"https://h/", "wss://h//ws"},
        Case{"https://h/api", "wss://h/api/ws"}, Case{"localhost", "localhost/ws"}}) {
    EXPECT_EQ(websocket_url(c.base), c.ws) << c.base;
  }
}

TEST(SignalingUrl, TokenIsPercentEncodedOverItsBytes) {
  EXPECT_EQ(full_url("https://h", std::string("aZ09-._~")), "wss://h/ws?token=aZ09-._~");
  EXPECT_EQ(full_url("https://h", std::string("a b+/\xC3\xA9")), "wss://h/ws?token=a%20b%2B%2F%C3%A9");
  EXPECT_EQ(full_url("https://h", std::string()), "wss://h/ws?token=");
  EXPECT_EQ(full_url("https://h", std::nullopt), "wss://h/ws");
}

TEST(SignalingUrl, QueriesOfUrlsAreCutFromErrorTexts) {
  EXPECT_EQ(strip_url_queries("connect to ws://h/ws?token=abc failed"), "connect to ws://h/ws failed");
  EXPECT_EQ(strip_url_queries("bad \"wss://h/ws?token=a%20b#x\": refused"), "bad \"wss://h/ws\": refused");
  EXPECT_EQ(strip_url_queries("why? because"), "why? because");
}

}  // namespace
}  // namespace signaling
