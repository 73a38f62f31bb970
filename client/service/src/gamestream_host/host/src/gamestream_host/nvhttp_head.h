#pragma once
// The NVHTTP request head and reply bytes. The head is read by our own reader: 8192 bytes of
// buffer, at most 16384 bytes consumed in all, a request line of at most 4096; its error texts
// are what the connection logs. Beast's request_parser with a header_limit cannot stand in: the
// head's lines may end in a bare LF, its tokens may be split by runs of spaces or tabs, only
// HTTP/1.1 is taken, header lines are not read at all (one without a colon passes), and each
// failure has its own text (an empty request, a request line over 4096 bytes, no blank line
// within the limit), where that parser wants CR LF, single spaces and well-formed fields and
// reports codes of its own. Replies are built whole in memory and written at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"
#include "runtime/core.h"

namespace gamestream_host {

using Query = std::map<std::string, std::string>;

inline constexpr std::size_t kHeadBufferBytes = 8192;
inline constexpr std::size_t kHeadLimitBytes = 16384;
inline constexpr std::size_t kRequestLineLimit = 4096;
inline constexpr std::size_t kQueryKeyLimit = 128;
inline constexpr std::size_t kQueryValueLimit = 4096;

inline constexpr std::string_view kEmptyRequest = "Empty HTTP request";
inline constexpr std::string_view kRequestLineTooLong = "HTTP request line too long";
inline constexpr std::string_view kInvalidRequestLine = "Invalid HTTP request line";
inline constexpr std::string_view kOnlyGet = "Only GET is supported";
inline constexpr std::string_view kHeadersIncomplete = "HTTP headers exceed limit or are incomplete";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct RequestHead {
  std::string method;
  std::string path;  // the target up to its first '?', not decoded
  Query query;
};

// The decoded pairs of a query (the text after '?'); malformed pairs are left out.
Query decode_query(std::string_view query);
// The request line's method, path and query, or its error.
base::Result<RequestHead> parse_request_line(std::string_view line);

// Lines out of a stream, LF included, the whole head kept within kHeadLimitBytes.
class HeadReader {
 public:
  // One line: empty at the end of input or of the limit; the I/O error's text or kNotUtf8.
  template <class Stream>
  runtime::Task<base::Result<std::string>> read_line(Stream& stream) {
    std::string line;
    while (remaining_ > 0) {
      if (begin_ == end_) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await stream.async_read_some(boost::asio::buffer(buffer_.data(), buffer_.size()),
                                            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) break;
        if (ec) co_return base::Err(base::ErrorKind::os, ec.message());
        begin_ = 0;
        end_ = n;
        if (n == 0) break;
      }
      if (take(line)) break;
    }
    co_return checked(std::move(line));
  }

  // The request line and the header lines up to the blank one (not interpreted).
  template <class Stream>
  runtime::Task<base::Result<RequestHead>> read_head(Stream& stream) {
    auto first = co_await read_line(stream);
    if (!first) co_return first.err();
    if (first->empty()) co_return base::Err(base::ErrorKind::invalid_data, kEmptyRequest);
    if (first->size() > kRequestLineLimit) co_return base::Err(base::ErrorKind::invalid_data, kRequestLineTooLong);
    auto head = parse_request_line(*first);
    if (!head) co_return head;
    for (;;) {
      auto line = co_await read_line(stream);
      if (!line) co_return line.err();
      if (line->empty()) co_return base::Err(base::ErrorKind::invalid_data, kHeadersIncomplete);
      if (*line == "\n" || *line == "\r\n") break;
    }
    co_return head;
  }

 private:
  // Moves buffered bytes into `line` up to and including LF; true once LF was taken.
  bool take(std::string& line);
  static base::Result<std::string> checked(std::string line);

  std::array<char, kHeadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t remaining_ = kHeadLimitBytes;
};

// "&", then "<", ">", '"' and "'" as entities; nothing else changes.
std::string escape_xml(std::string_view text);
// The status line, Content-Type application/xml, Content-Length, Connection: close, the body.
std::string xml_response(std::uint16_t status, std::string_view body);
std::string not_found_response();
std::string legacy_pair_response();

// The fixed XML bodies.
std::string xml_body(std::string_view root_line);
std::string not_ready_body();
std::string applist_body();
std::string applist_refused_body();
std::string resume_body(bool authorised);
std::string cancel_body(bool authorised);

}  // namespace gamestream_host
