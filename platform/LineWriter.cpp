#include "platform/LineWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// The one errno path. A line goes out with one write() unless the descriptor
// takes part of it; a signal's interruption is retried, a descriptor someone
// made non-blocking is waited for, any other failure loses the line: a
// descriptor that fails cannot take a count line either.
void WriteAll(int fd, std::string_view bytes) noexcept {
  const int saved = errno;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    } else {
      break;
    }
  }
  errno = saved;
}

}  // namespace

std::string DroppedLinesText(uint64_t dropped) {
  return "tivalo-server: " + std::to_string(dropped) + (dropped == 1 ? " Zeile" : " Zeilen") +
         " nicht ausgegeben (Standardfehler nahm keine an)";
}

struct LineWriter::Shared {
  enum class Mode { Direct, Queued, GaveUp };
  struct Entry {
    std::string line;
    uint64_t droppedBefore;
  };

  Shared(Bounds b, std::string prefix) : bounds(b), notePrefix(std::move(prefix)) {}

  std::string Note(uint64_t count) const { return notePrefix + DroppedLinesText(count) + "\n"; }
  bool Idle() const { return lines == 0 && droppedTail == 0 && !writing; }

  const Bounds bounds;
  const std::string notePrefix;

  std::mutex mutex;
  std::condition_variable wake;  // to the thread
  std::condition_variable idle;  // to Drain
  Mode mode = Mode::Direct;
  bool stop = false;
  std::deque<Entry> queue;
  // Queued and being written.
  std::size_t lines = 0;
  std::size_t bytes = 0;
  bool writing = false;
  // Dropped since the last queued line.
  uint64_t droppedTail = 0;
  uint64_t dropped = 0;
};

LineWriter::LineWriter(int fd, Bounds bounds, std::string notePrefix)
    : fd_(fd), shared_(std::make_shared<Shared>(bounds, std::move(notePrefix))) {}

LineWriter::~LineWriter() {
  Stop(kStopWait);
}

bool LineWriter::Start() {
  Shared& s = *shared_;
  const std::lock_guard lock(s.mutex);
  if (s.mode != Shared::Mode::Direct) return s.mode == Shared::Mode::Queued;
  // A copy of its own: the thread may outlive the writer while a write
  // hangs, and must never write to a number the owner closed and reused.
  UniqueFd own(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!own) return false;
  // Signals go to the other threads; a reader that is gone gives EPIPE here,
  // never a SIGPIPE that ends the program.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    thread_ = std::thread([shared = shared_, fd = std::move(own)] { Run(*shared, fd.Get()); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  s.stop = false;
  s.mode = Shared::Mode::Queued;
  return true;
}

bool LineWriter::Drain(std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.mode != Shared::Mode::Queued) return s.mode == Shared::Mode::Direct;
  return s.idle.wait_for(lock, wait, [&] { return s.Idle(); });
}

bool LineWriter::Stop(std::chrono::milliseconds wait) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.mode != Shared::Mode::Queued) return s.mode == Shared::Mode::Direct;
  const bool drained = s.idle.wait_for(lock, wait, [&] { return s.Idle(); });
  s.stop = true;
  if (drained) {
    s.mode = Shared::Mode::Direct;
  } else {
    s.mode = Shared::Mode::GaveUp;
    s.dropped += s.queue.size();
    s.queue.clear();
  }
  lock.unlock();
  s.wake.notify_all();
  // An idle thread ends at once; one inside a write that hangs is left to
  // end with the write, or with the process.
  if (drained) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return drained;
}

void LineWriter::Write(std::string line) {
  line.push_back('\n');
  Shared& s = *shared_;
  {
    const std::lock_guard lock(s.mutex);
    switch (s.mode) {
      case Shared::Mode::Direct:
        break;
      case Shared::Mode::GaveUp:
        ++s.dropped;
        return;
      case Shared::Mode::Queued:
        // A line beyond the byte bound still goes when nothing waits.
        if (s.lines >= s.bounds.lines || (s.lines > 0 && s.bytes + line.size() > s.bounds.bytes)) {
          ++s.droppedTail;
          ++s.dropped;
          return;
        }
        ++s.lines;
        s.bytes += line.size();
        s.queue.push_back({std::move(line), std::exchange(s.droppedTail, 0)});
        s.wake.notify_one();
        return;
    }
  }
  WriteAll(fd_, line);
}

uint64_t LineWriter::Dropped() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->dropped;
}

void LineWriter::Run(Shared& s, int fd) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || !s.queue.empty() || s.droppedTail > 0; });
    if (s.mode == Shared::Mode::GaveUp) return;
    std::string note, line;
    if (!s.queue.empty()) {
      Shared::Entry entry = std::move(s.queue.front());
      s.queue.pop_front();
      if (entry.droppedBefore > 0) note = s.Note(entry.droppedBefore);
      line = std::move(entry.line);
    } else if (s.droppedTail > 0) {
      note = s.Note(std::exchange(s.droppedTail, 0));
    } else {
      return;  // stopped, everything written
    }
    s.writing = true;
    lock.unlock();
    if (!note.empty()) WriteAll(fd, note);
    if (!line.empty()) WriteAll(fd, line);
    lock.lock();
    // Given up on meanwhile: nothing more goes out.
    if (s.mode == Shared::Mode::GaveUp) return;
    s.writing = false;
    if (!line.empty()) {
      --s.lines;
      s.bytes -= line.size();
    }
    if (s.Idle()) s.idle.notify_all();
  }
}

}  // namespace platform
