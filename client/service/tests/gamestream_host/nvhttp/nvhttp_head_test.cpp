// The request-head reader over a real loopback stream (its limits and texts), the query decoding
// table and the fixed replies byte for byte.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "gamestream_host/nvhttp_head.h"
#include "runtime/runtime.h"

namespace gamestream_host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Writes `bytes` to a loopback connection, closes the writing side and reads the head.
base::Result<RequestHead> read_from(runtime::Runtime& rt, const std::string& bytes) {
  tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(client, asio::buffer(bytes), ec);
    client.shutdown(tcp::socket::shutdown_send, ec);
  });
  auto head = rt.block_on([](tcp::socket& s) -> runtime::Task<base::Result<RequestHead>> {
    HeadReader reader;
    auto r = co_await reader.read_head(s);
    co_return r;
  }(server));
  writer.join();
  return head;
}

std::string line_of(std::size_t total, const std::string& end = "\r\n") {
  // "GET /" + padding + " HTTP/1.1" + end, `total` bytes in all.
  const std::string fixed = "GET / HTTP/1.1" + end;
  std::string line = "GET /" + std::string(total - fixed.size(), 'a') + " HTTP/1.1" + end;
  return line;
}

std::string head_of(std::size_t total) {
  // A request line, one long header and the blank line: exactly `total` bytes.
  const std::string line = "GET /x HTTP/1.1\r\n";
  return line + "X:" + std::string(total - line.size() - 6, 'y') + "\r\n\r\n";
}

TEST(NvhttpHead, RequestLinesAndHeadsFollowTheLimitsAndTexts) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
    std::string path = "";
  };
  const std::vector<Case> cases = {
      {"crlf", "GET /serverinfo?uniqueid=abc HTTP/1.1\r\nHost: h\r\n\r\n", "", "/serverinfo"},
      {"bare lf", "GET /serverinfo HTTP/1.1\nHost: h\n\n", "", "/serverinfo"},
      {"spaces and tabs", "GET  \t /p \t HTTP/1.1\r\n\r\n", "", "/p"},
      {"no-break space separates", "GET\xc2\xa0/p HTTP/1.1\r\n\r\n", "", "/p"},
      {"nothing after the head is read", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "", "/a"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", std::string(kInvalidRequestLine)},
      {"lower-case version", "GET / http/1.1\r\n\r\n", std::string(kInvalidRequestLine)},
      {"fourth token", "GET / HTTP/1.1 x\r\n\r\n", std::string(kInvalidRequestLine)},
      {"two tokens", "GET /\r\n\r\n", std::string(kInvalidRequestLine)},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", std::string(kOnlyGet)},
      {"POST", "POST / HTTP/1.1\r\n\r\n", std::string(kOnlyGet)},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", std::string(kOnlyGet)},
      {"empty", "", std::string(kEmptyRequest)},
      {"line of 4096", line_of(4096) + "\r\n", "", ""},
      {"line of 4097", line_of(4097) + "\r\n", std::string(kRequestLineTooLong)},
      {"line of 4096 with LF", line_of(4096, "\n") + "\n", "", ""},
      {"head of 16384", head_of(16384), "", "/x"},
      {"head of 16385", head_of(16385), std::string(kHeadersIncomplete)},
      {"closed before the blank line", "GET / HTTP/1.1\r\nHost: h\r\n", std::string(kHeadersIncomplete)},
      {"a line that is not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", std::string(kNotUtf8)},
      {"a header that is not UTF-8", "GET / HTTP/1.1\r\nX: \xc3\r\n\r\n", std::string(kNotUtf8)},
      {"a blank line of spaces is a header", "GET / HTTP/1.1\r\n \r\n", std::string(kHeadersIncomplete)},
  };
  ASSERT_EQ(line_of(4096).size(), 4096u);
  ASSERT_EQ(head_of(16384).size(), 16384u);
  ASSERT_EQ(head_of(16385).size(), 16385u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = read_from(rt, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(head) << head.error();
      EXPECT_EQ(head->method, "GET");
      if (!c.path.empty()) EXPECT_EQ(head->path, c.path);
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), c.error);
    }
  }
}

TEST(NvhttpHead, TheTargetSplitsAtItsFirstQuestionMarkAndThePathStaysEncoded) {
  auto head = parse_request_line("GET /%73erverinfo?a=1?b=2&c=%41 HTTP/1.1\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->path, "/%73erverinfo");
  EXPECT_EQ(head->query, (Query{{"a", "1?b=2"}, {"c", "A"}}));
}

TEST(NvhttpHead, QueryPairsDecodeOrAreLeftOut) {
  const std::string k128(128, 'k');
  const std::string v4096(4096, 'v');
  struct Case {
    std::string query;
    Query expected;
  };
  const std::vector<Case> cases = {
      {"a=%20b+c", {{"a", " b+c"}}},
      {"a=%2", {}},
      {"a=%", {}},
      {"a=%zz&b=1", {{"b", "1"}}},
      {"%4=1", {}},
      {"a=%FF", {}},
      {"a=%c3%a9", {{"a", "\xc3\xa9"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"word", {}},
      {"&&&", {}},
      {"=v&k=", {{"", "v"}, {"k", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {k128 + "=1", {{k128, "1"}}},
      {k128 + "k=1", {}},
      {std::string(127, 'k') + "%41=1", {{std::string(127, 'k') + "A", "1"}}},
      {"v=" + v4096, {{"v", v4096}}},
      {"v=" + v4096 + "v", {}},
      {"v=" + std::string(4095, 'v') + "%41", {{"v", std::string(4095, 'v') + "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    EXPECT_EQ(decode_query(c.query), c.expected);
  }
}

TEST(NvhttpHead, FixedRepliesAreByteExact) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  EXPECT_EQ(not_ready_body().size(), 113u);
  EXPECT_EQ(applist_body().size(), 191u);
  EXPECT_EQ(applist_refused_body().size(), 106u);
  EXPECT_EQ(resume_body(true).size(), 94u);
  EXPECT_EQ(cancel_body(true).size(), 94u);
  EXPECT_EQ(resume_body(false).size(), 125u);
  EXPECT_EQ(cancel_body(false).size(), 125u);
  EXPECT_EQ(
      legacy_pair_response(),
      "HTTP/1.1 410 Unknown\r\nContent-Type: application/xml\r\nContent-Length: 129\r\nConnection: close\r\n\r\n" +
          decl + "<root status_code=\"410\"><paired>0</paired><error>Legacy pairing is disabled</error></root>");
  EXPECT_EQ(not_found_response(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
  EXPECT_EQ(xml_response(503, not_ready_body()),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\nContent-Length: 113\r\n"
            "Connection: close\r\n\r\n" +
                decl + "<root status_code=\"503\"><error>GameStream host is not ready</error></root>");
  EXPECT_EQ(applist_body(), decl +
                                "<root status_code=\"200\">\n    <App>\n        <AppTitle>Desktop</AppTitle>\n"
                                "        <ID>1</ID>\n        <IsHdrSupported>0</IsHdrSupported>\n    </App>\n</root>");
  for (auto [status, phrase] : std::vector<std::pair<int, std::string>>{{200, "OK"},
                                                                        {400, "Bad Request"},
                                                                        {401, "Unauthorized"},
                                                                        {404, "Not Found"},
                                                                        {500, "Internal Server Error"},
                                                                        {503, "Service Unavailable"},
                                                                        {410, "Unknown"},
                                                                        {302, "Unknown"}}) {
    EXPECT_TRUE(xml_response(static_cast<std::uint16_t>(status), "")
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n"));
  }
  EXPECT_EQ(escape_xml("a&b<c>d\"e'f&amp;\t"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;\t");
}

}  // namespace
}  // namespace gamestream_host
