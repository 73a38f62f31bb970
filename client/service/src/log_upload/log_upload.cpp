#include "log_upload/log_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "base/unique_fd.h"
#include "logging/log.h"
#include "messages/writer.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "web/http_client.h"
#include "web/url.h"

namespace log_upload {
namespace {

constexpr const char* T = kLogUploadTarget;

struct Candidate {
  std::int64_t mtime_ns = 0;
  std::filesystem::path path;
};

// The last kMaxFileTail bytes of a regular file opened without following a link; none for
// anything else (folders, links, FIFOs, devices) or on any read error.
std::optional<std::string> read_tail(const std::filesystem::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t size = st.st_size;
  const off_t from = size > static_cast<off_t>(kMaxFileTail) ? size - static_cast<off_t>(kMaxFileTail) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) return std::nullopt;
  std::string out;
  out.resize(kMaxFileTail);
  std::size_t got = 0;
  while (got < kMaxFileTail) {
    ssize_t n = ::read(fd, out.data() + got, kMaxFileTail - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string device_name_from_env() {
  const char* v = std::getenv("COMPUTERNAME");
  if (!v || !platform::valid_utf8(v)) return "unknown";
  return v;
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string origin_scheme(std::string scheme) {
  if (scheme == "wss") return "https";
  if (scheme == "ws") return "http";
  return scheme;
}

}  // namespace

bool is_product_log_name(std::string_view name) {
  static const std::regex re(R"(velmora-(host|host-svc|capture|input)\.log(\.[0-9]{4}-[0-9]{2}-[0-9]{2})?)");
  return std::regex_match(name.begin(), name.end(), re);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is one replacement; the byte that breaks it
    // starts afresh.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

base::Status check_log_upload_url(std::string_view upload_url, std::string_view server_url) {
  auto up = web::Url::parse(upload_url);
  if (!up) return up.err();
  auto server = web::Url::parse(server_url);
  if (!server) return base::Err("the configured server has no valid URL");
  const std::string server_scheme = origin_scheme(server->scheme);
  if (up->scheme != "https" && !(up->scheme == "http" && server_scheme == "http" && web::is_loopback_host(up->host)))
    return base::Err("the upload URL must use https");
  web::Url s = *server;
  s.scheme = server_scheme;
  if (!web::same_origin(*up, s)) return base::Err("the upload URL is not on the configured server");
  return base::ok();
}

base::Result<std::string> build_log_upload_document(const std::string& request_id, const std::filesystem::path& dir,
                                                    const std::string& device_name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Err(std::string(std::strerror(errno)));
  std::vector<Candidate> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_product_log_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    candidates.push_back(
        {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, dir / std::string(name)});
  }
  ::closedir(d);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });

  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("request_id");
  w.string(request_id);
  w.key("device_name");
  w.string(device_name);
  w.key("files");
  w.begin_array();
  std::size_t total = 0;
  const std::size_t walk = std::min(candidates.size(), kMaxUploadFiles);
  for (std::size_t i = 0; i < walk; ++i) {
    auto tail = read_tail(candidates[i].path);
    if (!tail) continue;  // still one of the 20
    std::string content = lossy_utf8(*tail);
    if (total + content.size() > kMaxUploadContent) break;
    total += content.size();
    w.begin_object();
    w.key("name");
    w.string(lossy_utf8(candidates[i].path.filename().string()));
    w.key("content");
    w.string(content);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

runtime::Task<void> upload_diagnostic_logs_from(std::filesystem::path dir, std::string request_id,
                                                std::string upload_url, std::string upload_token,
                                                std::string server_url) {
  // A URL that parses but leaves the configured server is refused before anything is read.
  if (web::Url::parse(upload_url).ok()) {
    if (auto st = check_log_upload_url(upload_url, server_url); !st.ok()) {
      VLOG_ERROR(T, "Diagnostic log upload refused: {}", st.error());
      co_return;
    }
  }
  auto building = runtime::spawn_blocking([dir, request_id, device = device_name_from_env()] {
    return build_log_upload_document(request_id, dir, device);
  });
  auto document = co_await std::move(building);
  if (!document) {
    VLOG_ERROR(T, "Cannot read diagnostic log directory: {}", document.error());
    co_return;
  }
  if (!valid_header_value(upload_token)) {
    VLOG_ERROR(T, "Diagnostic log upload failed: {}", "the upload token cannot form a header value");
    co_return;
  }
  web::Request req;
  req.method = "POST";
  req.url = upload_url;
  req.headers.push_back({"Authorization", "Bearer " + upload_token, true});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(*document);
  // No limit of our own beyond the client's; an hour stands in for none.
  req.timeout = std::chrono::hours(1);
  req.max_redirects = 0;
  auto posting = web::fetch(std::move(req));
  auto resp = co_await std::move(posting);
  if (!resp) {
    VLOG_ERROR(T, "Diagnostic log upload failed: {}", resp.error());
  } else if (resp->status >= 200 && resp->status <= 299) {
    VLOG_INFO(T, "Diagnostic logs uploaded successfully: {}", request_id);
  } else {
    VLOG_ERROR(T, "Diagnostic log upload rejected: {}", web::status_text(resp->status));
  }
}

runtime::Task<void> upload_diagnostic_logs(std::string request_id, std::string upload_url, std::string upload_token,
                                           std::string server_url) {
  auto uploading = upload_diagnostic_logs_from(platform::logs_dir(), std::move(request_id), std::move(upload_url),
                                               std::move(upload_token), std::move(server_url));
  co_await std::move(uploading);
}

}  // namespace log_upload
