#pragma once
// The file work both hosts do for a viewer, on a thread of their own that may block (the host's
// console-user thread, the app's file thread): opening, writing, placing and listing files.
// Links, FIFOs and devices are refused where a regular file is meant.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "messages/streaming.h"

namespace file_channel {

// An open file descriptor, closed when the last holder lets go.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd = -1;
};

// The system's text for an errno: "No such file or directory (os error 2)".
std::string os_text(int code);

struct OpenedForRead {
  std::shared_ptr<OpenFile> file;  // none when the path is not a regular file
  std::uint64_t size = 0;
};
// Opens a regular file for reading, following links. Anything else (folder, FIFO, device) is
// refused before it is opened and again on the opened file, and comes back without a file.
base::Result<OpenedForRead> open_regular_file(const std::string& path);

// Makes a new file for writing, never through a link and never over an existing file.
base::Result<std::shared_ptr<OpenFile>> create_new_file(const std::string& path, int mode);

// Writes everything, repeating short writes; a write that takes nothing is an error.
base::Status write_all(int fd, std::span<const std::uint8_t> data);
// Reads until `out` is full or the file ends; how many bytes came.
base::Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out);

struct Placed {
  bool ok = false;
  std::string rename_error;  // set when the rename failed (the copy may still have placed it)
  std::string copy_error;
  std::string cleanup_error;  // "path: error" of a temporary or copy that could not be removed
};
// Puts a finished file at `final_path` with no moment where neither the old nor the new file
// is there: rename over it, else copy beside it and rename the copy over it. The temporary
// file is removed once the file is in place, and left when both ways failed.
Placed place_file(const std::string& temp, const std::string& final_path);

// The entries of one folder, sorted; links are described, never followed. The empty path (the
// top level) lists the places to start from: `home` when it is a folder, then the one root. A
// path that is not absolute, or a folder that cannot be opened, fails with the system's text;
// the in-app host sends that failure to the viewer.
base::Result<std::vector<streaming::FileListEntry>> read_directory(std::string_view path, std::string_view home = {});
// The host service's listing: the same, with nothing listed where reading the folder fails.
std::vector<streaming::FileListEntry> host_listing(std::string_view path, std::string_view home = {});
// Directories first, then by the lower-cased name; stable.
void sort_listing(std::vector<streaming::FileListEntry>& entries);

}  // namespace file_channel
