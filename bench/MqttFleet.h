#pragma once
// A fleet of rigs on one broker: programs with a recording port, each on a
// topic of its own, and a controller (mosquitto_pub) that sends every
// message to all of them. Each message sets a width no other message does,
// so its first frame is found in each program's recorded writes.
#include <string>
#include <vector>

namespace bench {

struct FleetOptions {
  std::string program;  // tivalo-server-fakeport
  int programs = 8;
  int messages = 40;
  int intervalMs = 100;  // between two messages
};

struct FleetResult {
  std::string skipped;  // why the fleet could not run; empty when it ran
  std::string failure;  // a program that would not start or connect
  int programs = 0;
  int messages = 0;
  // Messages whose width some frame of that program pulsed, and of those the
  // ones that came after the frames of every earlier message.
  int taken = 0;
  int inOrder = 0;
  // Publish to the first frame pulsing it, per program and message.
  std::vector<double> latencyMs;
};

FleetResult RunFleet(const FleetOptions& options);

// The fleet as one Markdown table row of figures: p50, p99 and the largest
// latency, in ms and in frames.
std::string FleetRow(const FleetResult& result);

}  // namespace bench
