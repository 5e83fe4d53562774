#include "app/Program.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

#include "app/cli/Options.h"
#include "app/engine/CounterRead.h"
#include "app/mqtt/MqttBridge.h"
#include "app/service/ServiceReport.h"
#include "app/web/WebServer.h"
#include "app/window/MessageBox.h"
#include "app/window/Unit1.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/ClientAccess.h"
#include "platform/Convert.h"
#include "platform/DescriptorLimit.h"
#include "platform/ErrorText.h"
#include "platform/Exceptions.h"
#include "platform/HostLookup.h"
#include "platform/Ipv4.h"
#include "platform/ServerSocket.h"
#include "platform/Signals.h"
#include "timing/HRTimer.h"
#include "timing/TSC.h"

namespace {

// Lives as long as the window; a port it cannot have is said in its status
// line, and the program runs on without it.
void OpenControlPage(const HttpEndpoint& endpoint, std::shared_ptr<platform::ClientAccess> access,
                     Engine& engine, TForm1& form) {
  auto* web = new TWebServer(engine, &form);
  web->setObjectName(QStringLiteral("WebServer"));
  if (access) web->OnAdmit = [access](uint32_t peer) { return access->Admit(peer); };
  const std::string url = "http://" + platform::FormatIPv4(endpoint.address) + ":" +
                          std::to_string(endpoint.port) + "/";
  try {
    web->Listen(endpoint.address, endpoint.port);
    form.ShowWebAddress("Web: " + web->Url().toStdString());
  } catch (...) {
    form.ShowWebAddress(platform::Utf8ToAnsi("Web: aus, " + url + " nicht möglich: ") +
                        platform::DisplayText(platform::CurrentExceptionMessage()));
  }
}

}  // namespace

void ApplyOptions(const ProgramOptions& options, Engine& engine, TForm1& form) {
  if (options.port) form.Editport->setText(QString::number(*options.port));
  if (options.lpt) form.Port->setEditText(QString::fromLatin1(options.lpt->c_str()));
  if (options.countdown) StartCountdown = *options.countdown;
  if (options.listen) engine.ServerSocket->SetListenAddress(*options.listen);
  std::shared_ptr<platform::ClientAccess> access;
  if (!options.allow.empty()) {
    access = std::make_shared<platform::ClientAccess>(options.allow, [](const std::string& line) {
      platform::WriteStderrLine(line, platform::LogPriority::Warning);
    });
    engine.ServerSocket->OnAdmit = [access](uint32_t peer) { return access->Admit(peer); };
  }
  if (options.http) OpenControlPage(*options.http, access, engine, form);
  if (options.idleTimeoutMs) engine.SetIdleTimeout(*options.idleTimeoutMs);
  engine.SetRequirePort(options.requirePort);
  if (options.servo != ServoOptions{}) engine.SetServo(options.servo);
  // Lives as long as the window; without --mqtt no library call is made.
  if (options.mqtt) {
    auto* mqtt = new MqttBridge(engine, *options.mqtt, &form);
    mqtt->setObjectName(QStringLiteral("MqttBridge"));
  }
  if (options.start) {
    // As a click on Start, once the window is up and the loop runs.
    QMetaObject::invokeMethod(
        &form, [&form] { platform::Dispatch([&form] { form.start(form.Button1); }); },
        Qt::QueuedConnection);
  }
}

int RunProgram(int argc, char** argv, platform::IProcessor& processor, platform::IKernel& kernel,
               const PortFactoryMaker& makePorts, platform::IRealtimeSystem* realtime,
               platform::IServiceManager* service, const platform::PortInventory* inventory) {
  // Before anything else, so that help and a bad option need no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const CommandLine commandLine = ParseCommandLine(arguments, inventory);
  if (commandLine.exit) {
    std::fputs(commandLine.output.c_str(), stdout);
    if (!commandLine.error.empty()) {
      const std::string line =
          platform::JournalPrefix(platform::LogPriority::Error) + commandLine.error;
      std::fputs(line.c_str(), stderr);
    }
    return commandLine.exitCode;
  }
  // The first to come and the last to go: every later line, the reason for
  // any return among them, is queued, and drained at the end.
  const platform::StderrWriter stderrWriter;

  TSC::Initialize(processor);
  try {
    HRTimer::Initialize(kernel);
  } catch (...) {
    const std::string message = platform::DisplayText(platform::CurrentExceptionMessage());
    platform::WriteStderrLine(platform::ErrorLine("tivalo-server", message));
    return 1;
  }
  if (!ChooseCounterRead(commandLine.options.fencedCounterRead)) {
    platform::WriteStderrLine(
        "tivalo-server: --counter-read fenced: dieser Prozessor meldet kein SSE2, dessen MFENCE "
        "und LFENCE das Lesen des Zählers ordnen");
    return kExitInvalidCommandLine;
  }
  const std::string counterReadLine = CounterReadLine();

  // Every client holds a descriptor; a server left unattended should not be
  // the first to run out.
  platform::RaiseDescriptorLimit();
  QApplication app(argc, argv);
  platform::ReadDecimalSeparatorFromLocale();
  // Where no one can see or close a box, errors go to stderr only.
  const std::unique_ptr<platform::IErrorPresenter> presenter = MakeDefaultPresenter();
  platform::ErrorDisplay display(platform::ApplicationTitle(QString::fromLocal8Bit(argv[0])),
                                 presenter.get());
  platform::SetErrorDisplay(&display);
  platform::RouteQtMessages();

  auto reportFailure = [](const std::string& message) {
    // Never from inside a frame: the box waits for the loop.
    QMetaObject::invokeMethod(
        qApp,
        [message] {
          if (platform::ErrorDisplay* current = platform::CurrentErrorDisplay()) {
            current->Report(message);
          }
        },
        Qt::QueuedConnection);
  };
  platform::SystemHostLookup hostLookup;
  std::optional<platform::RealtimeScheduling> scheduling;
  if (realtime) {
    scheduling.emplace(*realtime,
                       platform::RealtimeTurnedOff(std::getenv(platform::kRealtimeVariable)));
  }
  std::unique_ptr<platform::IPortWriterFactory> ports;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<ServiceReport> report;
  std::unique_ptr<TForm1> form;
  try {
    ports = makePorts(reportFailure);
    engine = std::make_unique<Engine>(
        Engine::Devices{*ports, scheduling ? &*scheduling : nullptr, inventory});
    // The page lists every error the program reports, as the box shows it.
    display.SetObserver([e = QPointer<Engine>(engine.get())](const std::string& message) {
      if (e) e->NoteError(message);
    });
    form = std::make_unique<TForm1>(*engine, hostLookup);
    ApplyOptions(commandLine.options, *engine, *form);
    engine->SetCounterReadLine(counterReadLine);
    // No one sees the window: the terminal hears what it says, and a start
    // that fails ends the program, after the error's own line.
    if (!presenter) {
      engine->SetStatusEcho(
          [](const std::string& line) {
            platform::WriteStderrLine(line, platform::LogPriority::Info);
          },
          platform::ClientAccess::DefaultLimiter());
      QObject::connect(
          engine.get(), &Engine::startFailed, qApp,
          [e = QPointer<Engine>(engine.get())] {
            if (!e) return;
            platform::WriteStderrLine(
                StartHint(platform::AnsiToUtf8(e->PortText()), ::geteuid() == 0),
                platform::LogPriority::Info);
            QCoreApplication::exit(kExitCouldNotStart);
          },
          Qt::QueuedConnection);
    }
    if (service) report = std::make_unique<ServiceReport>(*service, *engine);
  } catch (...) {
    const std::string message = platform::DisplayText(platform::CurrentExceptionMessage());
    platform::WriteStderrLine(platform::ErrorLine("Anwendungsfehler", message));
    if (presenter) {
      presenter->Present(QStringLiteral("Anwendungsfehler"), platform::BoxText(message));
    }
    platform::SetErrorDisplay(nullptr);
    return 1;
  }
  Form1 = form.get();
  platform::CloseOnTerminationSignals([report = report.get()] {
    if (report) report->Stopping();
    if (Form1) Form1->close();
    // Also ends the loop of an error box that may be open.
    QCoreApplication::exit(0);
  });
  form->show();
  const int code = app.exec();
  if (report) report->Stopping();
  Form1 = nullptr;
  form.reset();
  report.reset();
  display.SetObserver(nullptr);
  engine.reset();
  platform::SetErrorDisplay(nullptr);
  return code;
}

std::unique_ptr<QWidget> ShowWindow(Engine& engine, platform::IHostLookup& hostLookup) {
  auto window = std::make_unique<TForm1>(engine, hostLookup);
  window->show();
  return window;
}
