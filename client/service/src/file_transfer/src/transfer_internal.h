#pragma once
// What the dispatcher, downloads and uploads share.

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "file_transfer/file_transfer.h"

namespace file_transfer::detail {

void reply(FileChannel& ch, messages::Value object);
messages::Value obj(std::initializer_list<std::pair<std::string, messages::Value>> members);

using file_channel::os_text;

runtime::Task<void> start_path_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string transfer_id,
                                      std::string file_name, std::string remote_path, std::uint64_t file_size);
runtime::Task<void> start_desktop_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                         std::string request_id, std::string file_name, std::uint64_t file_size);
runtime::Task<void> apply_upload_chunk(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                       std::string transfer_id, std::span<const std::uint8_t> data);
runtime::Task<void> finish_path_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                       std::string transfer_id);
runtime::Task<void> finish_desktop_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                          std::string request_id);

// Removes a file with the console user's rights; the error keeps the errno and its kind
// (not_found when it was gone already).
runtime::Task<base::Status> remove_as_user(SharedConsoleFiles files, std::string path);

}  // namespace file_transfer::detail
