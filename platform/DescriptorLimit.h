#pragma once
// How many descriptors the process may hold open.

namespace platform {

// Raises the soft limit of open descriptors to the hard limit, so that the
// server is not the first to run out; best effort.
void RaiseDescriptorLimit() noexcept;

}  // namespace platform
