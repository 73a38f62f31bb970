#pragma once
// The diagnostic log upload the server asks for with RequestLogs: the tails of the newest host
// log files in one JSON document, posted with the server's token. Only the product's own log
// files go, read without following links, and only to an https URL of the configured server.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"

namespace log_upload {

inline constexpr const char* kLogUploadTarget = "velmora_host::streaming";
inline constexpr std::size_t kMaxUploadFiles = 20;
inline constexpr std::size_t kMaxFileTail = 2'097'152;
inline constexpr std::size_t kMaxUploadContent = 6'291'456;

// velmora-host.log, velmora-host-svc.log, velmora-capture.log and velmora-input.log, each
// alone or with its ".YYYY-MM-DD" day.
bool is_product_log_name(std::string_view name);

// Invalid UTF-8 sequences become U+FFFD, one for each byte that cannot start or continue one.
std::string lossy_utf8(std::string_view bytes);

// The URL must parse, use https (http only when the configured server is itself a loopback
// http server) and share the configured server's origin (wss counts as https).
base::Status check_log_upload_url(std::string_view upload_url, std::string_view server_url);

// The compact document {request_id, device_name, files:[{name, content}]}, newest first within
// the limits. Blocks (directory and file reads). Error: the listing's failure text.
base::Result<std::string> build_log_upload_document(const std::string& request_id, const std::filesystem::path& dir,
                                                    const std::string& device_name);

// The spawned task; every outcome is a log line only.
runtime::Task<void> upload_diagnostic_logs(std::string request_id, std::string upload_url, std::string upload_token,
                                           std::string server_url);
// The same with the folder given (tests).
runtime::Task<void> upload_diagnostic_logs_from(std::filesystem::path dir, std::string request_id,
                                                std::string upload_url, std::string upload_token,
                                                std::string server_url);

}  // namespace log_upload
