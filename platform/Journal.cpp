/*
 * Decides once whether standard error is the journal's stream and picks the syslog prefix for a
 * line accordingly.
 */
#include "platform/Journal.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace platform {

bool IsJournalStream(const char* journalStream, dev_t device, ino_t inode) {
  if (journalStream == nullptr) return false;
  uintmax_t d = 0;
  uintmax_t i = 0;
  int end = 0;
  // %n stores the characters read and is not counted in the result. "8:123x" converts both numbers
  // but stops at the x, so it is refused.
  if (std::sscanf(journalStream, "%ju:%ju%n", &d, &i, &end) != 2 || journalStream[end] != '\0') {
    return false;
  }
  return d == static_cast<uintmax_t>(device) && i == static_cast<uintmax_t>(inode);
}

std::string JournalPrefix(LogPriority priority) {
  // A later redirection of standard error goes unnoticed.
  static const bool journal = [] {
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 &&
           IsJournalStream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
  }();
  if (!journal) return {};
  switch (priority) {
    case LogPriority::Error:
      return SD_ERR;
    case LogPriority::Warning:
      return SD_WARNING;
    case LogPriority::Info:
      break;
  }
  return SD_INFO;
}

}  // namespace platform
