#include "app/ServiceReport.h"

#include <QLabel>
#include <QObject>
#include <QTimer>

#include "app/Unit1.h"
#include "platform/Application.h"

namespace {

// A notification is lines of assignments: a line break would end the text.
std::string OneLine(const QString& text) {
  return text.simplified().toStdString();
}

}  // namespace

ServiceReport::ServiceReport(platform::IServiceManager& manager, TForm1& form)
    : manager_(manager), form_(form), context_(std::make_unique<QObject>()) {
  auto frame = std::move(form_.Timer1->OnTimer);
  form_.Timer1->OnTimer = [this, frame = std::move(frame)] {
    platform::Dispatch(frame);
    AfterFrame();
  };
  // Changes are looked for once a second: the manager hears of each one
  // within that time and is never flooded, whatever the clients do.
  auto* timer = new QTimer(context_.get());
  // A coarse timer may fire early, and the change would wait a second more.
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, context_.get(),
                   [this] { platform::Dispatch([this] { UpdateStatus({}); }); });
  timer->start(static_cast<int>(kStatusInterval.count()));
}

ServiceReport::~ServiceReport() = default;

std::string ServiceReport::StatusText() const {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += "; ";
    text += part;
  };
  add(OneLine(form_.Status->text()));
  // The bottom lines may be cut in the window; their tooltips are whole.
  add(OneLine(form_.Label4->toolTip()));
  add(OneLine(form_.RealtimeLabel->toolTip()));
  if (form_.ServerSocket->Active()) {
    add("Clients: " + std::to_string(form_.ServerSocket->Connections().size()));
  }
  return text;
}

void ServiceReport::AfterFrame() {
  if (stopping_) return;
  const Clock::time_point now = Clock::now();
  if (!ready_ && form_.ServerSocket->Active() && form_.PortWriter() != nullptr) {
    ready_ = true;
    UpdateStatus("READY=1\n");
  }
  // A quarter of the limit: a late tick or two never lets it run out.
  const std::chrono::microseconds limit = manager_.WatchdogLimit();
  if (limit.count() > 0 && now - fedAt_ >= limit / 4) {
    fedAt_ = now;
    manager_.Notify("WATCHDOG=1");
  }
}

void ServiceReport::UpdateStatus(const std::string& before) {
  if (stopping_) return;
  const Clock::time_point now = Clock::now();
  std::string message = before;
  const std::string status = StatusText();
  if (status != sentStatus_ && now - statusSentAt_ >= kStatusInterval) {
    sentStatus_ = status;
    statusSentAt_ = now;
    message += "STATUS=" + status;
  }
  if (message.empty()) return;
  if (message.back() == '\n') message.pop_back();
  manager_.Notify(message);
}

void ServiceReport::Stopping() {
  if (stopping_) return;
  stopping_ = true;
  manager_.Notify("STOPPING=1");
}
