// The line writer on a real pipe whose reader stalls: callers return, lines
// past the bounds are dropped and counted, and the count comes in its place
// once the reader takes lines again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/LineWriter.h"

namespace {

using platform::LineWriter;
using namespace std::chrono_literals;

// Far beyond anything a loaded machine needs; only a fault waits this long.
constexpr auto kBound = 60s;

// A pipe of one page, its read end never waits.
struct Pipe {
  int read = -1;
  int write = -1;

  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    EXPECT_GT(::fcntl(write, F_SETPIPE_SZ, 4096), 0);
    ::fcntl(read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    CloseWrite();
    if (read >= 0) ::close(read);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // What is there now; true at the end of the stream.
  bool Take(std::string& into) const {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<size_t>(n));
      } else {
        return n == 0;
      }
    }
  }
  // Reads until done() holds; false when it never did.
  template <class Done>
  bool ReadUntil(std::string& into, Done done) const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd ready{read, POLLIN, 0};
      ::poll(&ready, 1, 10);
      if (Take(into)) return done();
    }
    Take(into);
    return true;
  }
  // Reads until the stream ends, that is until every write end is closed.
  bool ReadToEnd(std::string& into) const {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!Take(into)) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd ready{read, POLLIN, 0};
      ::poll(&ready, 1, 10);
    }
    return true;
  }
  // Everything the writer has queued, read as it goes out.
  std::string Drain(LineWriter& writer) const {
    std::string text;
    EXPECT_TRUE(ReadUntil(text, [&] { return writer.Drain(0ms); }));
    return text;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends";
  return lines;
}

// A line twice the pipe. Once the pipe is full of its start the writer
// hangs inside its write, with this line counted, until the test reads.
constexpr size_t kHang = 8192;
const std::string kHangLine(kHang - 1, 'h');

template <class WriteHangLine>
void Hang(const Pipe& pipe, WriteHangLine write) {
  write();
  const int capacity = ::fcntl(pipe.write, F_GETPIPE_SZ);
  const auto end = std::chrono::steady_clock::now() + kBound;
  for (int queued = 0; ::ioctl(pipe.read, FIONREAD, &queued) == 0 && queued < capacity;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the writer never wrote";
    std::this_thread::yield();
  }
}

void Hang(LineWriter& writer, const Pipe& pipe) {
  Hang(pipe, [&] { writer.Write(kHangLine); });
}

// The lines after the hanging one.
std::vector<std::string> LinesAfterHang(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.front(), kHangLine);
  lines.erase(lines.begin());
  return lines;
}

std::string Numbered(int i, size_t length) {
  char number[16];
  std::snprintf(number, sizeof number, "Zeile %05d", i);
  std::string line = number;
  if (line.size() < length) line.append(length - line.size(), '.');
  return line;
}

TEST(LineWriter, PastItsBoundsAStalledReaderCostsLinesNotWaitsAndTheCountTakesTheirPlace) {
  struct Case {
    const char* name;
    LineWriter::Bounds bounds;  // the hanging line among them
    int lines;
    size_t length;  // with the line end
    int taken;
  };
  const Case cases[] = {
      {"thousands, bound in lines", {16, 64 * 1024}, 5000, 12, 15},
      {"bound in bytes", {1000, kHang + 120}, 300, 12, 10},
      // The hanging line itself is beyond the bytes: it went, as nothing waited.
      {"beyond the bytes a line goes only alone", {4, 100}, 3, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    LineWriter writer(pipe.write, c.bounds, "<4>");
    ASSERT_TRUE(writer.Start());
    Hang(writer, pipe);
    // Returning at all is the point: nobody reads.
    for (int i = 0; i < c.lines; ++i) writer.Write(Numbered(i, c.length - 1));
    const uint64_t dropped = static_cast<uint64_t>(c.lines - c.taken);
    EXPECT_EQ(writer.Dropped(), dropped);
    EXPECT_FALSE(writer.Drain(10ms)) << "nobody has read";

    std::vector<std::string> expected;
    for (int i = 0; i < c.taken; ++i) expected.push_back(Numbered(i, c.length - 1));
    expected.push_back("<4>" + platform::DroppedLinesText(dropped));
    EXPECT_EQ(LinesAfterHang(pipe.Drain(writer)), expected);

    // The next line comes after the count, and alone.
    writer.Write("danach");
    EXPECT_EQ(Lines(pipe.Drain(writer)), std::vector<std::string>{"danach"});
    EXPECT_EQ(writer.Dropped(), dropped);
    EXPECT_TRUE(writer.Stop(LineWriter::kStopWait));
  }
  EXPECT_EQ(platform::DroppedLinesText(1),
            "tivalo-server: 1 Zeile nicht ausgegeben (Standardfehler nahm keine an)");
  EXPECT_EQ(platform::DroppedLinesText(4985),
            "tivalo-server: 4985 Zeilen nicht ausgegeben (Standardfehler nahm keine an)");
}

TEST(LineWriter, ACountStandsWhereItsLinesWouldHaveStood) {
  Pipe pipe;
  LineWriter writer(pipe.write, {100, kHang + 6500});
  ASSERT_TRUE(writer.Start());
  Hang(writer, pipe);
  // Long lines fill the bytes; short ones still fit between them.
  const size_t lengths[] = {3000, 3000, 3000, 12, 3000, 3000, 12};
  for (int i = 0; i < 7; ++i) writer.Write(Numbered(i, lengths[i]));
  EXPECT_EQ(writer.Dropped(), 3u);
  const std::string one = platform::DroppedLinesText(1), two = platform::DroppedLinesText(2);
  EXPECT_EQ(LinesAfterHang(pipe.Drain(writer)),
            (std::vector<std::string>{Numbered(0, 3000), Numbered(1, 3000), one, Numbered(3, 12),
                                      two, Numbered(6, 12)}));
}

// Reads the pipe on a thread of its own, chunk bytes at a time, until Stop.
class Reader {
 public:
  Reader(const Pipe& pipe, size_t chunk)
      : fd_(pipe.read), thread_([this, chunk] {
          std::string buffer(chunk, '\0');
          while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 10);
            const ssize_t n = ::read(fd_, buffer.data(), chunk);
            if (n > 0) text_.append(buffer.data(), static_cast<size_t>(n));
          }
        }) {}
  ~Reader() { Stop(); }
  // What came; the pipe is read to its end.
  std::string Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      text_.append(buffer, static_cast<size_t>(n));
    }
    return text_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::string text_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(LineWriter, AReaderThatComesAndGoesGetsEveryLineInOrderOrCountedWhereItWasDropped) {
  Pipe pipe;
  LineWriter writer(pipe.write, {8, 64 * 1024});
  ASSERT_TRUE(writer.Start());
  constexpr int kLines = 20000;
  std::string text;
  {
    // Small reads: the writer stalls again and again while the lines come.
    Reader reader(pipe, 64);
    for (int i = 0; i < kLines; ++i) writer.Write(Numbered(i, 0));
    ASSERT_TRUE(writer.Drain(kBound));
    text = reader.Stop();
  }
  // Each line is there or inside a count, and a count stands where its
  // lines would have.
  uint64_t counted = 0;
  int next = 0;
  for (const std::string& line : Lines(text)) {
    const std::string prefix = "tivalo-server: ";
    if (line.starts_with(prefix)) {
      const uint64_t n = std::stoull(line.substr(prefix.size()));
      ASSERT_EQ(line, platform::DroppedLinesText(n));
      counted += n;
      next += static_cast<int>(n);
    } else {
      ASSERT_EQ(line, Numbered(next, 0)) << "in order, nothing lost uncounted";
      ++next;
    }
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(counted, writer.Dropped());
}

TEST(LineWriter, ManyThreadsLinesComeWholeAndEachThreadsInOrder) {
  Pipe pipe;
  constexpr int kThreads = 4, kEach = 500;
  LineWriter writer(pipe.write, {kThreads * kEach, 1 << 20});
  ASSERT_TRUE(writer.Start());
  std::string text;
  {
    Reader reader(pipe, 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kEach; ++i) {
          writer.Write("Faden " + std::to_string(t) + " Zeile " + std::to_string(i) + " " +
                       std::string(static_cast<size_t>(i % 300), 'x'));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(writer.Drain(kBound));
    text = reader.Stop();
  }
  EXPECT_EQ(writer.Dropped(), 0u);
  int next[kThreads] = {};
  for (const std::string& line : Lines(text)) {
    int t = -1, i = -1, n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Faden %d Zeile %d %n", &t, &i, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    EXPECT_EQ(line.substr(static_cast<size_t>(n)), std::string(static_cast<size_t>(i % 300), 'x'))
        << "whole: " << line.substr(0, 40);
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "thread " << t;
}

TEST(LineWriter, WithoutItsThreadLinesAreWrittenAtOnce) {
  struct Case {
    const char* name;
    void (*prepare)(LineWriter&);
  };
  const Case cases[] = {
      {"before Start", [](LineWriter&) {}},
      {"after a Stop that wrote everything",
       [](LineWriter& w) {
         ASSERT_TRUE(w.Start());
         ASSERT_TRUE(w.Stop(LineWriter::kStopWait));
       }},
      {"when no descriptor is left for the thread",
       [](LineWriter& w) {
         rlimit before{};
         ::getrlimit(RLIMIT_NOFILE, &before);
         const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ASSERT_GE(lowestFree, 0);
         ::close(lowestFree);
         rlimit none = before;
         none.rlim_cur = static_cast<rlim_t>(lowestFree);
         ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
         const bool started = w.Start();
         ::setrlimit(RLIMIT_NOFILE, &before);
         EXPECT_FALSE(started);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    LineWriter writer(pipe.write);
    c.prepare(writer);
    writer.Write("eins");
    writer.Write("zwei");
    // Read without waiting: the bytes are there when Write returns.
    std::string text;
    pipe.Take(text);
    EXPECT_EQ(text, "eins\nzwei\n");
    EXPECT_EQ(writer.Dropped(), 0u);
  }
}

TEST(LineWriter, TheEndWritesWhatWaitsWhileTheReaderReads) {
  Pipe pipe;
  LineWriter writer(pipe.write, {8, 64 * 1024});
  ASSERT_TRUE(writer.Start());
  Hang(writer, pipe);
  for (int i = 0; i < 3; ++i) writer.Write(Numbered(i, 0));
  Reader reader(pipe, 64);
  EXPECT_TRUE(writer.Stop(kBound));
  writer.Write("danach");  // at once, and after them
  EXPECT_EQ(LinesAfterHang(reader.Stop()),
            (std::vector<std::string>{Numbered(0, 0), Numbered(1, 0), Numbered(2, 0), "danach"}));
}

TEST(LineWriter, TheEndWaitsBoundedForAStalledReaderAndThenNothingMoreGoesOut) {
  Pipe pipe;
  {
    LineWriter writer(pipe.write, {8, 64 * 1024});
    ASSERT_TRUE(writer.Start());
    Hang(writer, pipe);
    for (int i = 0; i < 3; ++i) writer.Write(Numbered(i, 0));
    EXPECT_FALSE(writer.Stop(10ms));
    EXPECT_EQ(writer.Dropped(), 3u) << "the waiting lines are given up";
    // A direct write would hang now: later lines are dropped.
    for (int i = 3; i < 1000; ++i) writer.Write(Numbered(i, 0));
    EXPECT_EQ(writer.Dropped(), 1000u);
    EXPECT_FALSE(writer.Start());
    EXPECT_FALSE(writer.Stop(10ms));
  }
  // The writer is gone, its thread still hangs in the write. Once the reader
  // takes the bytes, that write ends and the thread with it: its copy of the
  // write end closes, and with the test's the stream ends.
  pipe.CloseWrite();
  std::string text;
  EXPECT_TRUE(pipe.ReadToEnd(text));
  EXPECT_EQ(LinesAfterHang(text), std::vector<std::string>{});
}

// Standard error of the test process is the pipe for its lifetime.
struct StderrIsPipe {
  int saved = ::dup(STDERR_FILENO);
  explicit StderrIsPipe(const Pipe& pipe) { ::dup2(pipe.write, STDERR_FILENO); }
  ~StderrIsPipe() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  StderrIsPipe(const StderrIsPipe&) = delete;
  StderrIsPipe& operator=(const StderrIsPipe&) = delete;
};

// Qt's messages take the program's route while it lives.
struct QtRouted {
  QtRouted() { platform::RouteQtMessages(); }
  ~QtRouted() { qInstallMessageHandler(nullptr); }
  QtRouted(const QtRouted&) = delete;
  QtRouted& operator=(const QtRouted&) = delete;
};

TEST(StderrWriter, WhileItLivesStderrLinesAndQtsWarningsQueueInOrderAndAfterItGoDirectly) {
  // The process's writer holds this many lines, the hanging one and Qt's among them.
  constexpr int kTaken = static_cast<int>(LineWriter::kBounds.lines) - 2;
  constexpr uint64_t kDropped = 2000 - kTaken;
  Pipe pipe;
  std::string text;
  {
    const StderrIsPipe redirected(pipe);
    const QtRouted routed;
    {
      const platform::StderrWriter writer;
      Hang(pipe, [] { platform::WriteStderrLine(kHangLine); });
      // Off the event loop's thread, as from a thread of Qt's.
      std::thread([] {
        qWarning("vom Faden");
        for (int i = 0; i < 2000; ++i) platform::WriteStderrLine(Numbered(i, 0));
      }).join();
      ASSERT_TRUE(pipe.ReadUntil(text, [&] {
        return text.find(platform::DroppedLinesText(kDropped)) != std::string::npos;
      })) << text.substr(text.size() - std::min<size_t>(text.size(), 200));
    }
    platform::WriteStderrLine("danach");
    pipe.Take(text);
  }
  std::vector<std::string> expected{"Qt: vom Faden"};
  for (int i = 0; i < kTaken; ++i) expected.push_back(Numbered(i, 0));
  expected.push_back(platform::DroppedLinesText(kDropped));
  expected.push_back("danach");
  EXPECT_EQ(LinesAfterHang(text), expected);
}

}  // namespace
