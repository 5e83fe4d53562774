// The default error display: its text and caption rules, one box at a time,
// and the guard that keeps exceptions out of the event loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <functional>

#include "app/window/MessageBox.h"
#include "app/window/Unit1.h"
#include "platform/Ansi.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "recording/Ports.h"
#include "tests/support/Errors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/HostLookup.h"
#include "tests/support/Text.h"

namespace {

using support::U;

// The rule compares the last byte with the full stop's own code, 0x2E. '3' (0x33), 'r' and even
// '/' (0x2F) lie above it and get a stop; the quote (0x27), ')' (0x29), '!' and the blank lie
// below and do not. An empty message stays empty. The literals are split after \xFC because the
// 'b' that follows would otherwise be read as another hex digit of the escape.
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
  // The directory goes first and the cut at the dot comes after, so the dot of "./x" does not
  // empty the caption. "TIVALO" becomes "Tivalo": the first letter keeps its case and the rest is
  // lowered, which is why "tivalo-server" is not capitalised.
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

// Every byte of a literal, NULs included.
template <std::size_t N>
std::string Raw(const char (&bytes)[N]) {
  // N counts the terminating NUL of the literal, so N - 1 bytes are the text itself. Passing the
  // length keeps an embedded NUL, where the constructor taking a bare pointer would stop.
  return std::string(bytes, N - 1);
}

// Messages go in as Windows-1252 bytes and come out as UTF-8 text. A quoted part may take 100
// characters; a longer one becomes 49 characters, the ellipsis and 50 characters, with its
// original byte count put behind the closing quote. A single backslash stays single here, whereas
// ErrorLine doubles it.
TEST(ErrorDisplay, BoxTextIsBoundedAndOnOneLineAndOrdinaryMessagesStayAsTheyAre) {
  const std::string megabyte(1000000, 'x');
  // Three letters show which part is dropped: of 160 bytes the first 49 and the last 50 stay, so
  // 11 'a', all 40 'b' and 10 'c' go.
  const std::string longText = std::string(60, 'a') + std::string(40, 'b') + std::string(60, 'c');
  const std::pair<std::string, std::string> rows[] = {
      {"'1.6' ist kein g\xFCltiger Gleitkommawert", "'1.6' ist kein gültiger Gleitkommawert."},
      {"Windows-Socket-Fehler: Connection reset by peer (10054), auf API 'recv'",
       "Windows-Socket-Fehler: Connection reset by peer (10054), auf API 'recv'"},
      {"'a\\b <b>c</b>' ist kein g\xFCltiger Integerwert",
       "'a\\b <b>c</b>' ist kein gültiger Integerwert."},
      // A quoted text of exactly the bound is shown whole.
      {"'" + std::string(100, 'y') + "' ist kein g\xFCltiger Integerwert",
       "'" + std::string(100, 'y') + "' ist kein gültiger Integerwert."},
      // Control characters are seen, never obeyed.
      {Raw("'4\r\n\0\x1b[2J\x7f\t' ist kein g\xFCltiger Integerwert"),
       "'4\\r\\n\\0\\x1b[2J\\x7f\\t' ist kein gültiger Integerwert."},
      {"'" + megabyte + "' ist kein g\xFCltiger Gleitkommawert",
       "'" + std::string(49, 'x') + "…" + std::string(50, 'x') +
           "' (1000000 Bytes) ist kein gültiger Gleitkommawert."},
      {"'" + longText + "' ist kein g\xFCltiger Integerwert",
       "'" + std::string(49, 'a') + "…" + std::string(50, 'c') +
           "' (160 Bytes) ist kein gültiger Integerwert."},
      // Escapes count towards the bound and are never split.
      {"'" + std::string(200, '\n') + "'", "'" +
                                               [] {
                                                 std::string e;
                                                 // Each escape takes two characters. The head has
                                                 // room for 49, so 24 escapes fill 48 and a 25th
                                                 // would have to be split. The byte count still says
                                                 // 200, the length before escaping.
                                                 for (int i = 0; i < 24; ++i) e += "\\n";
                                                 return e;
                                               }() +
                                               "…" +
                                               [] {
                                                 std::string e;
                                                 // The tail has room for 50 characters, which 25
                                                 // whole escapes fill exactly.
                                                 for (int i = 0; i < 25; ++i) e += "\\n";
                                                 return e;
                                               }() +
                                               "' (200 Bytes)"},
      // Without quotes the whole message is bounded, more loosely.
      {std::string(1000, 'z'),
       std::string(199, 'z') + "…" + std::string(199, 'z') + ". (1001 Bytes)"},
  };
  // In the last row the full stop is added before the text is bounded: 1000 bytes become 1001, and
  // the 200 characters kept at the end are 199 'z' and the stop.
  for (const auto& [message, shown] : rows) {
    // The message is cut to 80 bytes for the failure note, or one bad row would print a megabyte.
    EXPECT_EQ(platform::BoxText(message), U(shown.c_str())) << message.substr(0, 80);
  }
}
TEST(ErrorLine, OneEscapedLineForAnyBytes) {
  // Unlike the box text, a line gets no full stop, and an empty message still gives the title and
  // colon. Carriage return, newline, tab and NUL have short escapes; the other control bytes here
  // are written as \x and two hex digits. Backslashes are doubled, so a typed "\n" comes out as
  // "\\n" and a real newline as "\n".
  const std::pair<std::string, std::string> rows[] = {
      {"'1.6' ist kein g\xFCltiger Gleitkommawert", "T: '1.6' ist kein gültiger Gleitkommawert"},
      {"", "T: "},
      // A client cannot forge a line of ours.
      {"'A\ntivalo-server: FORGED LINE\n' ist kein g\xFCltiger Gleitkommawert",
       "T: 'A\\ntivalo-server: FORGED LINE\\n' ist kein gültiger Gleitkommawert"},
      {Raw("'4\r\n' \0 cut? \x1b[31mrot\x1b[0m \x7f \x01 \t"),
       "T: '4\\r\\n' \\0 cut? \\x1b[31mrot\\x1b[0m \\x7f \\x01 \\t"},
      // A backslash of the client's stays told apart from an escape.
      {"C:\\n", "T: C:\\\\n"},
      // Windows-1252 becomes UTF-8, its undefined codes the replacement character.
      {"\x80 \x85 \xE4 \xFF \x81", "T: € … ä ÿ \xEF\xBF\xBD"},
  };
  for (const auto& [message, line] : rows) {
    EXPECT_EQ(platform::ErrorLine("T", message), line) << message;
  }
}

TEST(ErrorLine, AMegabyteGivesOneBoundedLineThatSaysHowMuchWasLeftOut) {
  const std::string message =
      "'" + std::string(1000000, 'x') + "' ist kein g\xFCltiger Gleitkommawert";
  const std::string prefix = "tivalo-server: ";
  const std::string line = platform::ErrorLine("tivalo-server", message);
  // The bound covers the message part alone, with the title added on top. The lower limit of nine
  // tenths keeps the shortening from throwing away far more than it has to.
  EXPECT_LE(line.size(), prefix.size() + platform::kErrorLineBytes);
  EXPECT_GE(line.size(), platform::kErrorLineBytes * 9 / 10);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with(prefix + "'xxxx")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with("xxxx' ist kein gültiger Gleitkommawert")) << line;
  // The kept bytes and the count add up to the message.
  const std::string open = " …[", close = " Bytes ausgelassen]… ";
  const std::size_t note = line.find(open);
  ASSERT_NE(note, std::string::npos);
  const std::size_t end = line.find(close, note);
  ASSERT_NE(end, std::string::npos);
  // The digits between the two markers are the count of bytes left out. All positions and sizes
  // are in UTF-8 bytes, so the ellipsis inside the marker is measured the same way on both sides
  // of the subtraction.
  const std::size_t leftOut = std::stoul(line.substr(note + open.size(), end - note - open.size()));
  // What stands before the note is the opening quote and 'x' characters, one output byte for each
  // message byte, so the length can be used without correction.
  const std::size_t head = note - prefix.size();
  const std::size_t tail = line.size() - end - close.size() - 1;  // "ü" is two bytes in UTF-8
  EXPECT_EQ(head + leftOut + tail, message.size());

  // Escapes are never cut in half.
  const std::string lines = platform::ErrorLine("T", std::string(5000, '\n'));
  EXPECT_TRUE(lines.starts_with("T: \\n\\n"));
  EXPECT_TRUE(lines.ends_with("\\n\\n"));
  // The note must follow directly on a complete escape, and the next check wants a complete one
  // right after it.
  EXPECT_NE(lines.find("\\n …["), std::string::npos);
  EXPECT_NE(lines.find("]… \\n"), std::string::npos);
}

TEST(ErrorDisplay, TheBoxIsShownFromTheLoopAfterTheHandlerHasReturned) {
  support::EnsureApp();
  support::ErrorCapture errors;
  bool inHandler = false, shownInHandler = false;
  // The callback runs while the presenter has a box open, so it records whether that moment falls
  // inside the handler.
  errors.presenter.whileShown = [&] { shownInHandler |= inHandler; };
  platform::Dispatch([&] {
    inHandler = true;
    // The destructor clears the flag while the exception unwinds, before Dispatch can report it. A
    // box opened straight from the catch would therefore escape the flag, which is why the empty
    // list is checked as well.
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{inHandler};
    throw platform::EConvertError("'x' ist kein g\xFCltiger Integerwert");
  });
  EXPECT_TRUE(errors.presenter.shown.empty()) << "no box inside the handler";
  // The line is written at once, before the loop has run; the box alone waits for the loop.
  EXPECT_EQ(errors.lines, std::vector<std::string>{"Test: 'x' ist kein gültiger Integerwert"});
  ASSERT_TRUE(support::PumpUntil([&] { return !errors.presenter.shown.empty(); }));
  EXPECT_FALSE(shownInHandler);
  EXPECT_EQ(errors.presenter.shown, std::vector<QString>{U("'x' ist kein gültiger Integerwert.")});
}

TEST(ErrorDisplay, DispatchReportsWhatAHandlerThrowsAndCarriesOn) {
  support::EnsureApp();
  support::ErrorCapture errors;
  // Three kinds of throw are covered: the platform's exception with its Windows-1252 text, a
  // standard exception whose what() is used, and a plain int, which carries no text and gets the
  // fixed wording.
  platform::Dispatch([] { throw platform::EConvertError("'x' ist kein g\xFCltiger Integerwert"); });
  platform::Dispatch([] { throw std::runtime_error("kaputt"); });
  platform::Dispatch([] { throw 42; });
  EXPECT_EQ(errors.lines, (std::vector<std::string>{"Test: 'x' ist kein gültiger Integerwert",
                                                    "Test: kaputt", "Test: Unbekannter Fehler"}));
  EXPECT_EQ(errors.display.Reported(), 3u);
  // All three errors arrive before the loop runs. The first gets its own box, and the other two
  // share the second one, which gives their number and the text of the last.
  ASSERT_TRUE(support::PumpUntil([&] { return errors.presenter.shown.size() == 2; }));
  EXPECT_EQ(errors.presenter.shown,
            (std::vector<QString>{U("'x' ist kein gültiger Integerwert."),
                                  U("2 weitere Fehler, der letzte:\nUnbekannter Fehler.")}));
}

TEST(ErrorDisplay, AStormWhileABoxIsOpenGivesOneMoreBoxWithTheCountAndTheLastError) {
  support::EnsureApp();
  support::ErrorCapture errors;
  // A reference, so changes the presenter makes to the list during the test are seen here,
  // including a new text for a box already open.
  auto& shown = errors.presenter.shown;
  int depth = 0, deepest = 0;
  QString followUpWhenOpened;
  errors.presenter.whileShown = [&] {
    // Like the modal box: the loop goes on while it is open.
    deepest = std::max(deepest, ++depth);
    if (shown.size() == 1) {
      // These 200 reports arrive while the first box is open, so they must be collected: numbers 0
      // to 199, hence "200 weitere Fehler" with "Fehler 199" as the last.
      for (int i = 0; i < 200; ++i) errors.display.Report("Fehler " + std::to_string(i));
    } else if (shown.size() == 2) {
      // Copied now, because the entry is rewritten in place once the count rises to 250.
      followUpWhenOpened = shown.back();
      // Errors while the second box is open bring its count up to date.
      for (int i = 200; i < 250; ++i) errors.display.Report("Fehler " + std::to_string(i));
      // The new text arrives through the loop, so the callback has to pump before it returns and
      // the box closes.
      support::PumpUntil([&] { return shown.back().startsWith(U("250 ")); }, 2000);
    }
    // Pumping with the box still open gives a wrongly queued box the chance to open on top, which
    // would raise the depth to 2.
    support::PumpFor(20);
    --depth;
  };
  errors.display.Report("Erster Fehler");
  ASSERT_TRUE(support::PumpUntil([&] { return shown.size() == 2 && !errors.presenter.open; }));
  // The 50 errors reported during the second box are already in its text; this extra time would
  // let a needless third box appear.
  support::PumpFor(50);
  EXPECT_EQ(deepest, 1) << "boxes never open on top of each other";
  EXPECT_EQ(followUpWhenOpened, U("200 weitere Fehler, der letzte:\nFehler 199."));
  EXPECT_EQ(shown, (std::vector<QString>{U("Erster Fehler."),
                                         U("250 weitere Fehler, der letzte:\nFehler 249.")}));

  // Once both are closed the display is ready for the next error.
  errors.presenter.whileShown = nullptr;
  // The callback had to be removed first: with the list emptied, the next box would again be
  // number one and start the storm anew.
  shown.clear();
  errors.display.Report("Danach");
  EXPECT_EQ(errors.shown(), std::vector<QString>{U("Danach.")});
  // One first error, 250 during the boxes and one afterwards make 252; errors merged into a box
  // count singly.
  EXPECT_EQ(errors.display.Reported(), 252u);
}

TEST(ErrorDisplay, BeyondTheLinesASecondErrorsAreCountedInOneSummaryLine) {
  support::EnsureApp();
  support::ErrorCapture errors;
  const int limit = platform::ErrorDisplay::kLinesPerSecond;
  // Three times the limit within one second: the first third is written line by line, the other
  // two thirds are just counted.
  for (int i = 0; i < 3 * limit; ++i) errors.display.Report("Fehler " + std::to_string(i));
  ASSERT_EQ(errors.lines.size(), static_cast<size_t>(limit));
  EXPECT_EQ(errors.lines.back(), "Test: Fehler " + std::to_string(limit - 1));
  // The summary comes by itself when the second is over.
  ASSERT_TRUE(
      support::PumpUntil([&] { return errors.lines.size() == static_cast<size_t>(limit) + 1; }));
  EXPECT_EQ(errors.lines.back(), "Test: " + std::to_string(2 * limit) +
                                     " weitere Fehler nicht ausgegeben (höchstens " +
                                     std::to_string(limit) + " Zeilen je Sekunde)");
  errors.display.Report("Wieder einzeln");
  EXPECT_EQ(errors.lines.back(), "Test: Wieder einzeln");
  // Errors held back from the output are still counted in full, and the summary line does not
  // count as an error.
  EXPECT_EQ(errors.display.Reported(), static_cast<uint64_t>(3 * limit + 1));
}

TEST(ErrorDisplay, QtsOwnWarningsAreEscapedLinesWithinTheSameBoundAndNoBox) {
  support::EnsureApp();
  support::ErrorCapture errors;
  platform::RouteQtMessages();
  const int limit = platform::ErrorDisplay::kLinesPerSecond;
  // As a peer can make the library warn, with its own bytes in the text.
  for (int i = 0; i < 5 * limit; ++i) qWarning("Upgrade to %s not supported", "x\r\n\x1b[2J");
  // Qt's own handler is put back before the first assertion that can leave the test, or later
  // tests would have their warnings routed too. The summary still arrives afterwards, as the
  // display sends it by itself.
  qInstallMessageHandler(nullptr);
  ASSERT_EQ(errors.lines.size(), static_cast<size_t>(limit));
  EXPECT_EQ(errors.lines.front(), "Test: Upgrade to x\\r\\n\\x1b[2J not supported");
  ASSERT_TRUE(
      support::PumpUntil([&] { return errors.lines.size() == static_cast<size_t>(limit) + 1; }));
  EXPECT_EQ(errors.lines.back(), "Test: " + std::to_string(4 * limit) +
                                     " weitere Fehler nicht ausgegeben (höchstens " +
                                     std::to_string(limit) + " Zeilen je Sekunde)");
  // Neither a box nor the list of errors hears of them.
  EXPECT_TRUE(errors.shown().empty());
  EXPECT_EQ(errors.display.Reported(), 0u);
}

TEST(ErrorDisplay, WithoutAPresenterErrorsGoToStderrOnly) {
  support::EnsureApp();
  // The tests run on the offscreen platform, where no one could close a box.
  EXPECT_EQ(MakeDefaultPresenter(), nullptr);
  std::vector<std::string> lines;
  // The lines are declared before the display, so they outlive it and the writer's reference stays
  // valid.
  platform::ErrorDisplay display(U("Test"), nullptr);
  display.SetLineWriter([&](const std::string& line) { lines.push_back(line); });
  display.Report("kaputt");
  display.Report("noch einmal");
  support::PumpFor(20);
  EXPECT_EQ(lines, (std::vector<std::string>{"Test: kaputt", "Test: noch einmal"}));
}

TEST(ErrorDisplay, TheBoxForAMegabyteFitsTheScreenWithItsOkButton) {
  support::EnsureApp();
  const std::string message =
      "'" + std::string(1000000, 'x') + "' ist kein g\xFCltiger Gleitkommawert";
  auto box = MessageBoxPresenter::MakeBox(U("tivalo-server"), platform::BoxText(message));
  // show() returns at once, where exec() would wait for someone to press the button. The events
  // processed next let the box be laid out before it is measured.
  box->show();
  QCoreApplication::processEvents();
  const QRect screen = box->screen()->availableGeometry();
  EXPECT_TRUE(screen.contains(box->frameGeometry()))
      << box->frameGeometry().width() << "x" << box->frameGeometry().height();
  QAbstractButton* ok = box->button(QMessageBox::Ok);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->isVisible());
  // The button's position is relative to its parent, so it is mapped to global coordinates before
  // it is compared with the screen.
  EXPECT_TRUE(screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())));
  // With automatic format detection Qt could take tags in a message for markup; plain text shows
  // them as typed.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
}

TEST(ErrorDisplay, AnErrorInTheCreationHandlerIsShownAndTheWindowStillOpens) {
  support::EnsureApp();
  support::ErrorCapture errors;
  // Starting the library works as in the base class and the failure comes one step later, at the
  // address query, so a clean-up is owed and must happen exactly once.
  struct BrokenLookup : support::HostLookup {
    std::optional<std::vector<platform::InAddr>> LocalHostAddresses() override {
      throw platform::Exception("Namensdienst nicht erreichbar");
    }
  } hosts;
  recording::Ports ports;
  Engine engine(Engine::Devices{ports});
  // The creation handler runs within the constructor. Its exception must be reported there: if it
  // left the constructor, there would be no form to show.
  TForm1 form(engine, hosts);
  EXPECT_EQ(errors.shown(), std::vector<QString>{U("Namensdienst nicht erreichbar.")});
  EXPECT_EQ(hosts.cleanups, 1);
  EXPECT_EQ(form.IPname->text(), U(""));
  // The handler ended where the error was raised: no countdown.
  EXPECT_FALSE(form.Timerstart->Enabled());
  form.show();
  EXPECT_TRUE(form.isVisible());
}

}  // namespace
