#include <gtest/gtest.h>

#include "web/url.h"

namespace {

TEST(UrlTest, ParsesTheFormsClientsUse) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"https://example.com", "https", "example.com", 443, "/"},
           {"http://example.com:8080/api/ws?token=a%20b", "http", "example.com", 8080, "/api/ws?token=a%20b"},
           {"wss://[::1]:9000/ws", "wss", "::1", 9000, "/ws"},
           {"WS://host?x=1", "ws", "host", 80, "/?x=1"},
           {"https://h//ws", "https", "h", 443, "//ws"},
       }) {
    auto url = web::Url::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  for (const char* bad : {"example.com", "https://", "https://user@host/", "http://h:99999/", "http://h:x/"}) {
    EXPECT_FALSE(web::Url::parse(bad)) << bad;
  }
}

TEST(UrlTest, CredentialsTravelOnlyOverTlsOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{{"https://example.com/x", true},
                                                   {"wss://example.com/ws", true},
                                                   {"http://127.0.0.1:8080", true},
                                                   {"ws://127.5.0.1/ws", true},
                                                   {"http://[::1]:80/", true},
                                                   {"ws://localhost/ws", true},
                                                   {"http://example.com", false},
                                                   {"ws://10.0.0.1/ws", false},
                                                   {"http://localhost.example.com", false},
                                                   {"ftp://127.0.0.1", false}}) {
    auto url = web::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(web::require_secure_transport(*url).ok(), c.allowed) << c.url;
  }
}

TEST(UrlTest, OriginsCompareSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const auto& c : std::initializer_list<Case>{{"https://Example.COM/a", "https://example.com:443/b?c", true},
                                                   {"http://127.0.0.1/", "http://127.0.0.1:80/x", true},
                                                   {"https://example.com", "http://example.com", false},
                                                   {"https://example.com", "https://example.com:8443", false},
                                                   {"http://127.0.0.1:8080", "http://localhost:8080", false},
                                                   {"https://example.com", "https://example.com.evil", false}}) {
    auto a = web::Url::parse(c.a), b = web::Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(web::same_origin(*a, *b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(web::same_origin(*b, *a), c.same) << c.b << " " << c.a;
  }
}

TEST(UrlTest, PercentEncodingAndQueryStripping) {
  EXPECT_EQ(web::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(web::percent_encode("a b+c/\xC3\xA9"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(web::percent_encode(""), "");
  EXPECT_EQ(web::strip_query("wss://h/ws?token=secret"), "wss://h/ws");
  EXPECT_EQ(web::strip_query("https://h/p#frag"), "https://h/p");
  EXPECT_EQ(web::Url::parse("https://h:443/a?b=c")->without_query(), "https://h/a");
}

}  // namespace
