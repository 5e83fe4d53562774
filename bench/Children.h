#pragma once
// Child processes of the benchmark (cyclictest, the load clients), waited for
// while the event loop keeps the frames going.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// A new empty file in the system's temporary folder; its path.
std::string TempPath(const char* stem);
std::string ReadFile(const std::string& path);

// A child process, with its standard output and error in files when asked.
struct Child {
  pid_t pid = -1;
  std::string out, err;
  std::string failure;  // why it could not start
};
Child Spawn(const std::string& program, bool searchPath, const std::vector<std::string>& args,
            bool captureOutput);

// Waits for the child while the event loop runs (the frames go on), and
// lingerMs more after it ended; ends it after the deadline. Returns the wait
// status, or nothing when it had to be ended.
std::optional<int> WaitWithLoop(pid_t pid, int64_t deadlineNs, int lingerMs = 0);

// "exit code 3", "signal 9".
std::string ExitText(int status);
// The first line of a child's output, or "no message".
std::string FirstLine(const std::string& text);

}  // namespace bench
