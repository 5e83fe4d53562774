#pragma once
// What the control page shows and what it may change: the engine's state as
// one JSON text, and a change from the page as a client's message.
#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <cstdint>

class Engine;

class TWebPanel {
 public:
  explicit TWebPanel(Engine& engine);

  // Status, output and real-time lines, clients, the widths pulsed and those
  // asked, the base, the servo settings, idle, frames per second, the last
  // errors.
  QByteArray StateJson();

  struct Result {
    int status;    // HTTP status
    QString text;  // empty when taken; else German, as the box shows it
  };
  // A JSON object of three strings, "width1", "width2" and "base", as typed
  // on the page (the widths with the server's decimal separator). It becomes
  // the message "width1/width2/base/" through the path a client's message
  // takes; a conversion error is reported there as well. With --servos the
  // object may instead hold "widths", an array of one text per servo from
  // servo 1 on (at most as many as there are servos), and "base": that
  // becomes the message "s1=W/s2=W/…/b=B/" on the same path.
  Result Apply(const QByteArray& body);
  static constexpr qsizetype kFieldChars = 64;

 private:
  double FramesPerSecond();

  Engine& engine_;
  QElapsedTimer fpsClock_;
  uint64_t fpsFrames_ = 0;
  double fps_ = 0;
};
