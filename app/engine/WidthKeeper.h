#pragma once
// When the widths pulsed go to the kept file: at most once a second while
// they change, and at every stop. Driven from the faces' event loop with
// what the frames pulsed, never inside a frame, since a write waits for the
// disk. A write that fails (a full or read-only disk) is said once; the
// keeper tries again once a second and says once that it writes again.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/engine/Servo.h"
#include "platform/AtomicFile.h"

class WidthKeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes the widths whole, or says which step failed.
  using Write = std::function<platform::FileError(const ChannelValues& widths)>;
  using Sink = std::function<void(const std::string& utf8Line)>;

  static constexpr std::chrono::seconds kInterval{1};

  // path only names the file in the lines said.
  WidthKeeper(
      int channels, std::string path, Write write, Sink sink,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The file holds these already, read at the start: frames that pulse
  // them leave it as it is.
  void AlreadyKept(const ChannelValues& widths);
  // What a frame pulsed. Widths the file does not hold are written now when
  // the last write is a second ago, else once it is (Poll).
  void Pulsed(const ChannelValues& widths);
  // When the widths not yet written are due; none while the file holds them.
  std::optional<std::chrono::steady_clock::time_point> Due() const;
  // Writes what is due; for a timer set to Due, as no frame may follow.
  void Poll();
  // The frames stopped: the last widths pulsed are written now.
  void Stop();

  // The last write failed.
  bool Failing() const { return failing_; }

 private:
  bool Pending() const;
  void WriteNow();

  int channels_;
  std::string path_;
  Write write_;
  Sink sink_;
  Clock clock_;
  std::optional<ChannelValues> latest_;  // the last widths pulsed
  std::optional<ChannelValues> kept_;    // what the file holds
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
  bool failing_ = false;
};
