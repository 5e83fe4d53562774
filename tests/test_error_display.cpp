// The default error display: its text and caption rules, one box at a time,
// and the guard that keeps exceptions out of the event loop.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/Unit1.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/HostLookup.h"
#include "tests/support/RecordingPorts.h"
#include "tests/support/Text.h"

namespace {

using support::U;

TEST(ErrorDisplay, AppendsAFullStopAfterCharactersAboveIt) {
  const std::pair<std::string, std::string> rows[] = {
      {"Fehler", "Fehler."},
      {"Port 23", "Port 23."},
      {"Gleitkomma\xFC"
       "berlauf",
       "Gleitkomma\xFC"
       "berlauf."},
      {"auf API 'bind'", "auf API 'bind'"},
      {"Achtung!", "Achtung!"},
      {"(10048)", "(10048)"},
      {"Ende.", "Ende."},
      {"Ende ", "Ende "},
      {"a/", "a/."},
      {"", ""},
  };
  for (const auto& [message, shown] : rows) EXPECT_EQ(platform::DisplayText(message), shown);
}

TEST(ErrorDisplay, CaptionIsTheProgramFileNameUpToItsFirstDot) {
  const std::pair<const char*, const char*> rows[] = {
      {"/usr/bin/tivalo-server", "tivalo-server"},
      {"build/TIVALO.Server.exe", "Tivalo"},
      {"Project1.exe", "Project1"},
      {"./x", "x"},
  };
  for (const auto& [path, caption] : rows) {
    EXPECT_EQ(platform::ApplicationTitle(U(path)), U(caption)) << path;
  }
}

TEST(ErrorDisplay, ErrorsRaisedWhileABoxIsOpenWaitInABoundedQueue) {
  support::Presenter presenter;
  platform::ErrorDisplay display(U("Tivalo-server"), presenter);
  int depth = 0, deepest = 0;
  presenter.whileShown = [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    if (presenter.shown.size() == 1) {
      for (int i = 0; i < 40; ++i) display.Report("Fehler " + std::to_string(i));
    }
    --depth;
  };
  display.Report("Erster Fehler");
  EXPECT_EQ(deepest, 1);
  const size_t kept = platform::ErrorDisplay::kMaxQueued;
  ASSERT_EQ(presenter.shown.size(), 1 + kept + 1);
  EXPECT_EQ(presenter.shown[0], U("Erster Fehler."));
  EXPECT_EQ(presenter.shown[1], U("Fehler 0."));
  EXPECT_EQ(presenter.shown[kept], U("Fehler %1.").arg(kept - 1));
  EXPECT_EQ(presenter.shown.back(),
            U("%1 weitere Fehler wurden nur auf der Konsole gemeldet.").arg(40 - kept));

  // Once the queue is shown the display is ready for the next error.
  presenter.whileShown = nullptr;
  presenter.shown.clear();
  display.Report("Danach");
  EXPECT_EQ(presenter.shown, std::vector<QString>{U("Danach.")});
}

TEST(ErrorDisplay, DispatchReportsWhatAHandlerThrowsAndCarriesOn) {
  support::ErrorCapture errors;
  testing::internal::CaptureStderr();
  platform::Dispatch([] { throw platform::EConvertError("'x' ist kein g\xFCltiger Integerwert"); });
  platform::Dispatch([] { throw std::runtime_error("kaputt"); });
  platform::Dispatch([] { throw 42; });
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.shown(), (std::vector<QString>{U("'x' ist kein gültiger Integerwert."),
                                                  U("kaputt."), U("Unbekannter Fehler.")}));
  EXPECT_NE(stderrText.find("Test: 'x' ist kein gültiger Integerwert\n"), std::string::npos);
  EXPECT_NE(stderrText.find("Test: kaputt\n"), std::string::npos);
}

TEST(ErrorDisplay, AnErrorInTheCreationHandlerIsShownAndTheWindowStillOpens) {
  support::EnsureApp();
  support::ErrorCapture errors;
  struct BrokenLookup : support::HostLookup {
    std::optional<std::vector<platform::InAddr>> LocalHostAddresses() override {
      throw platform::Exception("Namensdienst nicht erreichbar");
    }
  } hosts;
  support::RecordingPorts ports;
  TForm1 form(TForm1::Devices{hosts, ports});
  EXPECT_EQ(errors.shown(), std::vector<QString>{U("Namensdienst nicht erreichbar.")});
  EXPECT_EQ(hosts.cleanups, 1);
  EXPECT_EQ(form.IPname->text(), U(""));
  // The handler ended where the error was raised: no countdown.
  EXPECT_FALSE(form.Timerstart->Enabled());
  form.show();
  EXPECT_TRUE(form.isVisible());
}

}  // namespace
