#pragma once
// The main window, its handlers, and the module state they share.
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The module's functions that need no widget.
#include "app/LocalIps.h"
#include "app/Message.h"
#include "app/PortList.h"
#include "app/Pulse.h"
#include "app/Servo.h"
#include "platform/HostLookup.h"
#include "platform/Parports.h"
#include "platform/PortWriter.h"
#include "platform/RateLimiter.h"
#include "platform/Realtime.h"
#include "platform/ServerSocket.h"
#include "platform/Timer.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Exit code when the port is required (--require-port) and only a simulated
// one could be had.
inline constexpr int kExitPortUnavailable = 3;

// The window's three parallel-port items of old and the address each selects;
// the ports the machine shows follow them (PortList.h).
struct TPortChoice {
  const char* text;
  int32_t address;
};
inline constexpr TPortChoice PortChoices[] = {
    {"LTP 1 378h", 0x378}, {"LTP 1 3BCh", 0x3BC}, {"LTP 2 278h", 0x278}};

extern TPulseSettings PulseSettings;
extern int32_t LPTAddress;
extern int32_t StartCountdown;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  struct Devices {
    platform::IHostLookup& HostLookup;
    platform::IPortWriterFactory& Ports;
    // Real-time priority for the frames from each start to Stop; none: the
    // frames run at the priority the program was started with.
    platform::RealtimeScheduling* Realtime = nullptr;
    // The machine's parallel ports for the list; none: the three items alone.
    const platform::PortInventory* Inventory = nullptr;
  };
  explicit TForm1(Devices devices, QWidget* parent = nullptr);
  ~TForm1() override;

  QLabel* Label1;
  QLabel* IPname;
  QLabel* Label2;
  QLabel* DataLabel;
  QLabel* L3;
  QLineEdit* Editport;
  QLabel* Label3;
  QComboBox* Port;
  QPushButton* Button1;
  QPushButton* Button2;
  QLabel* Status;
  QLabel* Label4;
  QLabel* RealtimeLabel;  // "Echtzeit: …", once started
  QLabel* LimitsLabel;    // the servo settings in force, empty without any
  QLabel* WebLabel;       // "Web: http://…"; null without the control page
  platform::TServerSocket* ServerSocket;
  platform::TTimer* Timer1;
  platform::TTimer* Timerstart;

  void startup(QObject* Sender);
  void countdownstart(QObject* Sender);
  void start(QObject* Sender);
  void startdo();
  void Button2Click(QObject* Sender);
  void recieve(QObject* Sender, platform::TCustomWinSocket& Socket);
  void connectedwclient(QObject* Sender, platform::TCustomWinSocket& Socket);
  void disconnectedwclient(QObject* Sender, platform::TCustomWinSocket& Socket);
  void generatePWM(QObject* Sender);

  // A received text as `recieve` takes it, whoever sent it: the fields into
  // PulseSettings, and a valid one keeps the frames from stopping when idle.
  void ReceiveMessage(const std::string& Text);
  // Which counter read times the pulses and what one costs (UTF-8): said
  // after the real-time line at each start.
  void SetCounterReadLine(std::string utf8) { counterReadLine_ = std::move(utf8); }
  // Frames written since the window was made.
  uint64_t Frames() const { return frames_; }
  // The widths the latest frame waits for, after idle, home and the servo
  // settings; set before its first write.
  struct TPulsed {
    double width1 = 0, width2 = 0;
  };
  const TPulsed& Pulsed() const { return pulsed_; }
  // The control page's address in a status line of its own below the others.
  void ShowWebAddress(const std::string& ansi);

  // Frames stop, the data lines resting at the base byte, once no valid
  // message has come for this long since the start or the last valid
  // message; the next valid message resumes them. 0: never.
  void SetIdleTimeout(int32_t ms) { idleTimeoutMs_ = ms; }
  bool IdleStopped() const { return idle_ && servo_.Options().idleAction == IdleAction::Stop; }
  // The idle timeout struck and the idle action is home.
  bool IdleAtHome() const { return idle_ && servo_.Options().idleAction == IdleAction::Home; }
  // A start that finds no real port ends the program with
  // kExitPortUnavailable and one line on stderr, instead of simulating it.
  void SetRequirePort(bool required) { requirePort_ = required; }

  // Limits, speed and home of the channels; clamped widths are reported to
  // sink, stderr by default.
  void SetServo(const ServoOptions& options, ServoControl::Sink sink = nullptr);
  ServoControl& Servo() { return servo_; }

  // Reads the machine's ports into the list again, keeping the box's text.
  // Done when the window opens, when the list is opened and at each start.
  void RefreshPortList();
  const std::vector<TPortItem>& PortList() const { return portItems_; }

  // Where no one sees the window: the status line's changes (the countdown
  // once, "Programm läuft", "Programm gestoppt") and the connection label's
  // (with the client's address, bounded by connectionLines) also go to echo
  // as lines of UTF-8.
  void SetStatusEcho(std::function<void(const std::string& utf8Line)> echo,
                     platform::RateLimiter connectionLines);

  // The writer the frames go to; null before the first start.
  platform::IPortWriter* PortWriter() const { return output_.writer.get(); }

 protected:
  bool event(QEvent* e) override;

 private:
  void CreateControls();
  bool OpenPortOutput();
  bool IdleNow();
  void NoteValidMessage();
  void EnterRealtime();
  void SetStatus(const std::string& ansi);
  void SetConnectionText(const std::string& ansi, const std::string& detail);

  void ShowPortTip();

  Devices devices_;
  std::vector<TPortItem> portItems_;
  platform::PortOutput output_;
  int32_t idleTimeoutMs_ = 0;
  std::chrono::steady_clock::time_point lastValid_;
  bool idle_ = false;
  ServoControl servo_;
  std::function<void(const std::string&)> echo_;
  std::optional<platform::RateLimiter> connectionLines_;
  bool countdownEchoed_ = false;
  bool requirePort_ = false;
  uint64_t frames_ = 0;
  TPulsed pulsed_;
  std::string counterReadLine_;
};

extern TForm1* Form1;
