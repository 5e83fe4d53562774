// Client messages: the field splitter, the message format, and the client
// events over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QLabel>
#include <QLineEdit>
#include <cstring>
#include <memory>
#include <optional>

#include "app/Unit1.h"
#include "platform/Ansi.h"
#include "platform/Convert.h"
#include "platform/Exceptions.h"
#include "tests/Fakes.h"

namespace {

QString U(const char* utf8) {
  return QString::fromUtf8(utf8);
}

TEST(extractfield, ReturnsTheIndexthRunBetweenDelimiters) {
  struct Row {
    std::string text;
    int32_t index;
    char delimiter;
    std::string field;
  };
  const Row rows[] = {
      {"", 1, '/', ""},
      {"ab", 0, '/', ""},
      {"ab", -1, '/', ""},
      {"ab", 1, '/', "ab"},
      {"/ab//c/", 1, '/', "ab"},
      {"/ab//c/", 2, '/', "c"},
      {"/ab//c/", 3, '/', ""},
      {"///", 1, '/', ""},
      {"1,6/1,4/4/d1,2/1,8", 2, 'd', "1,2/1,8"},
      {"a\r\nb/c", 1, '/', "a\r\nb"},
      {std::string("x\0y/z", 5), 1, '/', std::string("x\0y", 3)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(extractfield(row.text, row.index, row.delimiter), row.field)
        << "text '" << row.text << "' index " << row.index;
  }
}

// A known state before each message, so kept values can be told apart.
constexpr TPulseSettings kBefore{9.0, 8.0, 7, false, 6.0, 5.0, true};

struct Outcome {
  bool dataValid;
  double width1, width2;
  int32_t base;
  double next1, next2;
  bool nextPending;
  std::optional<std::string> error;  // UTF-8
};

Outcome Take(const std::string& text) {
  TPulseSettings s = kBefore;
  std::optional<std::string> error;
  try {
    TakeMessage(text, s);
  } catch (const platform::Exception& e) {
    error = platform::AnsiToUtf8(e.Message());
  }
  return {s.DataValid,       s.PulseWidth1,     s.PulseWidth2, s.BaseValue,
          s.NextPulseWidth1, s.NextPulseWidth2, s.NextPending, error};
}

void ExpectOutcome(const std::string& text, const Outcome& want) {
  SCOPED_TRACE("message '" + text + "'");
  const Outcome got = Take(text);
  EXPECT_EQ(got.dataValid, want.dataValid);
  EXPECT_EQ(got.width1, want.width1);
  EXPECT_EQ(got.width2, want.width2);
  EXPECT_EQ(got.base, want.base);
  EXPECT_EQ(got.next1, want.next1);
  EXPECT_EQ(got.next2, want.next2);
  EXPECT_EQ(got.nextPending, want.nextPending);
  EXPECT_EQ(got.error, want.error);
}

class Message : public ::testing::Test {
 protected:
  void SetUp() override { saved = platform::DecimalSeparator(); }
  void TearDown() override { platform::SetDecimalSeparator(saved); }
  char saved = '.';
};

TEST_F(Message, GermanSettingsTable) {
  platform::SetDecimalSeparator(',');
  const double o1 = kBefore.PulseWidth1, o2 = kBefore.PulseWidth2;
  const int32_t ob = kBefore.BaseValue;
  const double n1 = kBefore.NextPulseWidth1, n2 = kBefore.NextPulseWidth2;
  const bool np = kBefore.NextPending;
  const std::nullopt_t none = std::nullopt;
  struct Row {
    std::string text;
    Outcome want;
  };
  const Row rows[] = {
      {"1,6/1,4/4/", {true, 1.6, 1.4, 4, n1, n2, false, none}},
      {"1,6/1,4/4", {true, 1.6, 1.4, 4, n1, n2, false, none}},
      {"1,6//1,4///4//", {true, 1.6, 1.4, 4, n1, n2, false, none}},
      {"1,6/1,4/4/d1,2/1,8", {true, 1.6, 1.4, 4, 1.2, 1.8, true, none}},
      {"2/1/4/d2/1", {true, 2, 1, 4, n1, n2, false, none}},
      {"1,6/1,4/4d1,2/1,8",
       {true, 1.6, 1.4, ob, n1, n2, np, "'4d1,2' ist kein gültiger Integerwert"}},
      {"1.6/1.4/4/", {true, o1, o2, ob, n1, n2, np, "'1.6' ist kein gültiger Gleitkommawert"}},
      {"1,5", {false, 1.5, o2, ob, n1, n2, np, "'' ist kein gültiger Gleitkommawert"}},
      {"1,6/1,4/4/\r\n", {true, 1.6, 1.4, 4, n1, n2, false, none}},
      {"1,6/1,4/4\r\n", {true, 1.6, 1.4, ob, n1, n2, np, "'4\r\n' ist kein gültiger Integerwert"}},
      {"1,6 /1,4 /4 /", {true, 1.6, 1.4, ob, n1, n2, np, "'4 ' ist kein gültiger Integerwert"}},
      {"15E-1/ 1,7/$FF/", {true, 1.5, 1.7, 255, n1, n2, false, none}},
      {"1E400/1,4/4/", {true, o1, o2, ob, n1, n2, np, "Gleitkommaüberlauf"}},
      // Two messages in one read are one text: only the first fields count.
      {"1,6/1,4/4/1,2/1,8/5/", {true, 1.6, 1.4, 4, n1, n2, false, none}},
      // One keystroke per read.
      {"1", {false, 1, o2, ob, n1, n2, np, "'' ist kein gültiger Gleitkommawert"}},
      {"", {false, o1, o2, ob, n1, n2, np, "'' ist kein gültiger Gleitkommawert"}},
      // A next pair whose second width is bad keeps the pending flag.
      {"1/2/3/d1,2/x", {true, 1, 2, 3, 1.2, n2, np, "'x' ist kein gültiger Gleitkommawert"}},
  };
  for (const Row& row : rows) ExpectOutcome(row.text, row.want);
}

TEST_F(Message, SeparatorComesFromTheSettings) {
  platform::SetDecimalSeparator('.');
  const Outcome ok{true, 1.6, 1.4, 4, 1.2, 1.8, true, std::nullopt};
  ExpectOutcome("1.6/1.4/4/d1.2/1.8", ok);
  ExpectOutcome("1,6/1,4/4/", {true, kBefore.PulseWidth1, kBefore.PulseWidth2, kBefore.BaseValue,
                               kBefore.NextPulseWidth1, kBefore.NextPulseWidth2,
                               kBefore.NextPending, "'1,6' ist kein gültiger Gleitkommawert"});
}

// The server side against real clients on the loopback address.
class Reception : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::EnsureApp();
    saved = platform::DecimalSeparator();
    platform::SetDecimalSeparator(',');
    PulseSettings = {};
    form = std::make_unique<TForm1>(TForm1::Devices{hosts, ports});
    port = fakes::FreePort();
    form->Editport->setText(QString::number(port));
    platform::Dispatch([&] { form->start(nullptr); });
    ASSERT_TRUE(form->ServerSocket->Active());
    form->Timer1->SetEnabled(false);  // frames are not under test here
  }
  void TearDown() override {
    for (int fd : clients) ::close(fd);
    form.reset();
    platform::SetDecimalSeparator(saved);
  }
  int Client() {
    const int fd = fakes::Connect(port);
    EXPECT_GE(fd, 0);
    clients.push_back(fd);
    const size_t before = form->ServerSocket->Connections().size();
    EXPECT_TRUE(
        fakes::PumpUntil([&] { return form->ServerSocket->Connections().size() > before; }));
    return fd;
  }
  void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Pumps until the server has read everything sent so far.
  void Settle() {
    fakes::PumpUntil([] { return false; }, 100);
  }

  fakes::ErrorCapture errors;
  fakes::HostLookup hosts;
  fakes::RecordingPorts ports;
  std::unique_ptr<TForm1> form;
  uint16_t port = 0;
  std::vector<int> clients;
  char saved = '.';
};

TEST_F(Reception, GreetingGoesToTheOldestClientOnly) {
  const int first = Client();
  EXPECT_EQ(fakes::ReadAvailable(first), "Server is running!");
  EXPECT_EQ(form->DataLabel->text(), U("mit Client verbunden!"));

  const int second = Client();
  EXPECT_EQ(fakes::ReadAvailable(second), "");
  EXPECT_EQ(fakes::ReadAvailable(first), "Server is running!");
  EXPECT_TRUE(errors.shown().empty());
}

TEST_F(Reception, EachReadIsOneMessageFromWhicheverClient) {
  const int a = Client();
  const int b = Client();
  Send(a, "1,6/1,4/4/");
  ASSERT_TRUE(fakes::PumpUntil([] { return PulseSettings.DataValid; }));
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.6);
  EXPECT_EQ(PulseSettings.PulseWidth2, 1.4);
  EXPECT_EQ(PulseSettings.BaseValue, 4);

  // The last message wins, whoever sent it.
  Send(b, "2/1/5/d1,2/1,8");
  ASSERT_TRUE(fakes::PumpUntil([] { return PulseSettings.NextPending; }));
  EXPECT_EQ(PulseSettings.PulseWidth1, 2.0);
  EXPECT_EQ(PulseSettings.BaseValue, 5);
  EXPECT_EQ(PulseSettings.NextPulseWidth2, 1.8);

  // Two messages sent before the server reads arrive as one text.
  Send(a, "1,1/1,2/6/");
  Send(a, "1,3/1,4/7/");
  Settle();
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.1);
  EXPECT_EQ(PulseSettings.BaseValue, 6);
  EXPECT_TRUE(errors.shown().empty());
}

TEST_F(Reception, AMessageSplitOverReadsIsHandledPieceByPiece) {
  const int a = Client();
  Send(a, "1,6/1,");
  Settle();
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.6);
  EXPECT_EQ(PulseSettings.PulseWidth2, 1.0);
  Send(a, "4/2/3/");
  Settle();
  // The first piece stored both widths and failed on its empty base field;
  // the second piece is a message of its own.
  ASSERT_EQ(errors.shown().size(), 1u);
  EXPECT_EQ(errors.shown()[0], U("'' ist kein gültiger Integerwert."));
  EXPECT_TRUE(PulseSettings.DataValid);
  EXPECT_EQ(PulseSettings.PulseWidth1, 4.0);
  EXPECT_EQ(PulseSettings.PulseWidth2, 2.0);
  EXPECT_EQ(PulseSettings.BaseValue, 3);
}

TEST_F(Reception, DisconnectSetsTheLabelAndKeepsTheSettings) {
  const int a = Client();
  fakes::ReadAvailable(a);  // unread bytes would turn the close into a reset
  Send(a, "1,6/1,4/4/");
  Settle();
  ::close(a);
  clients.clear();
  ASSERT_TRUE(fakes::PumpUntil([&] { return form->ServerSocket->Connections().empty(); }));
  EXPECT_EQ(form->DataLabel->text(), U("Client-Verbindung getrennt!"));
  EXPECT_EQ(PulseSettings.PulseWidth1, 1.6);
  EXPECT_TRUE(errors.shown().empty());
}

TEST_F(Reception, ClientResetIsReportedAndTheServerServesTheNext) {
  const int a = Client();
  fakes::ReadAvailable(a);
  linger hard{1, 0};
  ::setsockopt(a, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(a);
  clients.clear();
  ASSERT_TRUE(fakes::PumpUntil([&] { return form->ServerSocket->Connections().empty(); }));
  EXPECT_EQ(form->DataLabel->text(), U("Client-Verbindung getrennt!"));
  bool sawReset = false;
  for (const QString& shown : errors.shown()) {
    sawReset |= shown.contains(U("(10054), auf API 'recv'"));
  }
  EXPECT_TRUE(sawReset);

  const int b = Client();
  EXPECT_EQ(fakes::ReadAvailable(b), "Server is running!");
  EXPECT_TRUE(form->ServerSocket->Active());
}

TEST_F(Reception, BadTextWhileAnErrorIsOnShowNeitherStacksNorStopsTheServer) {
  const int a = Client();
  fakes::ReadAvailable(a);
  int depth = 0, deepest = 0, presented = 0;
  errors.presenter.whileShown = [&] {
    // Like the modal box: the loop goes on while it is open.
    ++depth;
    ++presented;
    deepest = std::max(deepest, depth);
    if (presented == 1) {
      for (int i = 0; i < 40; ++i) {
        Send(a, "bad" + std::to_string(i) + "/");
        fakes::PumpUntil([] { return false; }, 5);
      }
    }
    --depth;
  };
  Send(a, "first/");
  fakes::PumpUntil([&] { return presented > 1; }, 3000);
  Settle();
  EXPECT_EQ(deepest, 1) << "boxes never open on top of each other";
  // The first error, then one box with the count and the last one.
  EXPECT_EQ(presented, 2);
  EXPECT_TRUE(errors.shown().back().contains(U(" weitere Fehler, der letzte:\n'bad")))
      << errors.shown().back().toStdString();
  EXPECT_TRUE(form->ServerSocket->Active());
}

}  // namespace
