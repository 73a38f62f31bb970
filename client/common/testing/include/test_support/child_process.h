#pragma once
// A program a test starts (a test server, a peer, a browser), driven through its stdin and stdout
// line by line, and always gone with the object.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ChildOptions {
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool quiet_stdout = false;  // when stdout is not piped: /dev/null rather than the test's own
  bool quiet_stderr = true;
  std::string stderr_file;                // when set: stderr goes to this file (made anew), so a test can show it
  bool own_group = false;                 // its own process group, signalled as a whole (a browser's helpers)
  bool terminate = true;                  // stop() sends SIGTERM; otherwise the program leaves when its stdin closes
  std::chrono::milliseconds grace{2000};  // how long stop() waits before SIGKILL
};

class ChildProcess {
 public:
  // argv[0] is an absolute path; no shell is involved.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions opts = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Safe from several threads at once; false when the program's stdin is gone.
  bool write_line(const std::string& line);

  // The next line of stdout without its newline, or nullopt at end of output or after `limit`.
  // One reader at a time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Skips lines until one starts with `prefix`; returns the rest of it.
  std::optional<std::string> expect(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Waits up to `limit` for the program to end by itself; its wait status, or nullopt while it
  // still runs (or was never started).
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Closes the program's stdin, asks it to end, and kills it after the grace time; returns the
  // wait status (or nullopt when it was never started or already stopped). A reader blocked in
  // read_line sees end of output once the program is gone.
  std::optional<int> stop();

 private:
  ChildOptions opts_;
  pid_t pid_ = -1;
  std::optional<int> reaped_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::mutex write_mu_;
  std::string buf_;
};

}  // namespace test_support
