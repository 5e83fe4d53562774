// Linked into the tests that start processes through QProcess, under
// ThreadSanitizer only. Qt starts a child with clone(CLONE_VM | CLONE_VFORK);
// clang 14's runtime handles every clone as a fork, which with a shared
// address space wrecks the parent's state and stops it on a failed check.
// Such a clone is made a fork-like one here, as the runtime itself does with
// vfork(): Qt's child only sets up its descriptors and execs, and reports a
// failure through a pipe, so it never needed the parent's memory.
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg,
                                   int* parentTid, void* tls, pid_t* childTid);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept {
  va_list rest;
  va_start(rest, arg);
  int* parentTid = va_arg(rest, int*);
  void* tls = va_arg(rest, void*);
  pid_t* childTid = va_arg(rest, pid_t*);
  va_end(rest);
  constexpr int kSharing = CLONE_VM | CLONE_VFORK;
  if ((flags & kSharing) == kSharing) flags &= ~kSharing;
  return __interceptor_clone(fn, stack, flags, arg, parentTid, tls, childTid);
}
