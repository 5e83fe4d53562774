#pragma once
// The load: loopback clients that send valid messages at a steady rate, and
// one that streams invalid text, run in a process of their own so that the
// server's process measures only the server.
#include <cstdint>
#include <string>
#include <vector>

#include "bench/Analysis.h"

namespace bench {

struct LoadOptions {
  uint16_t port = 0;
  double seconds = 30;
  char decimalSeparator = '.';
  int clients = 50;
  int messagesPerSecond = 20;  // per client
  int junkPerSecond = 200;     // texts from the invalid-text client
  std::string recordPath;      // where the send times go
  uint16_t watchPort = 0;      // the control page, watched throughout; 0: none
};

// Connects the clients one after another, each accepted before the next
// comes, then sends every message and text due in the given time, late ones as
// soon as it can, and writes the record. Returns an exit code.
int RunLoadClients(const LoadOptions& options);

struct LoadRecord {
  int64_t startNs = 0, endNs = 0;  // the sending time, CLOCK_MONOTONIC
  uint64_t junkSent = 0;
  uint64_t skipped = 0;      // messages a full socket did not take at once
  uint64_t pageUpdates = 0;  // pushed to the page watcher while sending
  std::vector<Sent> sent;
};
// Throws std::runtime_error when the file is missing or malformed.
LoadRecord ReadLoadRecord(const std::string& path);

// Command-line form of the options, for the child process, and back.
std::vector<std::string> LoadArguments(const LoadOptions& options);
LoadOptions ParseLoadArguments(const std::vector<std::string>& arguments);

}  // namespace bench
