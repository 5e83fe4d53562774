/*
 * Lifts the soft descriptor limit to the hard one; a failed call leaves it unchanged.
 */
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

namespace platform {

void RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
