#pragma once
// Facts about the machine that belong beside every figure of a run.
#include <string>

namespace bench {

// "Intel(R) Xeon(R) ..., 2 cores, virtualised".
std::string MachineName();
// The one-minute figure: other work on the machine shows in every timing.
std::string LoadAverage();
// The high-water mark of this process's resident memory.
long PeakResidentKiB();

}  // namespace bench
