#pragma once
// The periodic timer component: ticks on the GUI thread through the event
// loop; a tick that falls due while the thread is busy is delivered once.
#include <QObject>
#include <functional>
#include <memory>

namespace platform {

class TTimer : public QObject {
  Q_OBJECT
 public:
  explicit TTimer(int intervalMs, QObject* parent = nullptr);
  ~TTimer() override;

  int Interval() const { return interval_; }
  // Enabling an enabled timer leaves it running on its phase.
  void SetEnabled(bool enabled);
  bool Enabled() const;

  // Called on each tick; exceptions are reported by the error display.
  std::function<void()> OnTimer;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int interval_;
};

}  // namespace platform
