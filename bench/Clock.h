#pragma once
// The one clock of the benchmark: the port writes, the counter costs, the
// reads and the load clients' sends are all stamped with it, and it is the
// clock the recording port writer uses.
#include "recording/Clock.h"

namespace bench {
using recording::NowNs;
}  // namespace bench
