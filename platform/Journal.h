#pragma once
// Priorities for the lines on standard error. When systemd connects standard
// error to the journal, each line starts with its syslog priority ("<3>"),
// which the journal takes off and files the line under; a terminal or a file
// gets the lines as they are.
#include <sys/types.h>

#include <string>

namespace platform {

enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// Whether JOURNAL_STREAM's "device:inode" names the file open as standard
// error. A child process inherits the variable, not always the stream, hence
// the comparison.
bool IsJournalStream(const char* journalStream, dev_t device, ino_t inode);

// "<N>" for the priority while standard error is the journal's stream, else
// "". Standard error is looked at once, on the first call.
std::string JournalPrefix(LogPriority priority);

}  // namespace platform
