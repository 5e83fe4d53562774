#pragma once
// The benchmark's command line.
#include <string>

namespace bench {

struct Options {
  int widthFrames = 2000;
  int idleFrames = 1000;
  double loadSeconds = 30;
  int clients = 50;
  int rate = 20;
  int junk = 200;
  double busySeconds = 20;  // each half of the busy-machine phase
  int orderFrames = 300;    // each run of the set-up order phase
  int servoFrames = 1000;   // frames with 8 servos, and as many with 2
  bool onlyServos = false;  // --only servos: that phase alone
  std::string png;
};

extern const char kUsage[];

// False on an unknown option, a missing or malformed value, or a count out of
// range. --help prints the usage and ends the process.
bool ParseOptions(int argc, char** argv, Options& o);

}  // namespace bench
