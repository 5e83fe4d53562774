// The machine's parallel ports as the program sees them, over a made-up
// procfs and sysfs tree: what is read, the window's list, the texts that
// select an address, and what --lpt takes and refuses.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/Program.h"
#include "app/cli/Options.h"
#include "app/engine/PortList.h"
#include "app/window/Unit1.h"
#include "platform/Application.h"
#include "platform/Parports.h"
#include "platform/PortSystem.h"
#include "tests/support/Errors.h"
#include "tests/support/Form.h"
#include "tests/support/Text.h"

namespace {

// Lays out a procfs and a sysfs tree in a temporary directory and reads it through the real
// LinuxPortSystem, so the parsing under test is the one the program uses. Just the root paths are
// exchanged; the machine the tests run on has no influence.
class MadeUpMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    const std::string root = tmp_.path().toStdString();
    roots_ = {root + "/proc", root + "/sys", root + "/dev"};
    // The kernel keeps a "default" directory beside the parportN ones. It must not be taken for a
    // port, so even the empty machine has it.
    std::filesystem::create_directories(roots_.proc + "/sys/dev/parport/default");
    std::filesystem::create_directories(roots_.sys + "/bus/pci/devices");
  }

  // Creates the parent directories first, so a test can name a file in a port or device directory
  // that does not exist yet.
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The address text is the kernel's own form: the base and the high base in decimal, a tab
  // between them and a newline at the end.
  void AddParport(int n, const std::string& baseAddr, const std::string& modes) {
    const std::string dir = roots_.proc + "/sys/dev/parport/parport" + std::to_string(n);
    Write(dir + "/base-addr", baseAddr);
    Write(dir + "/modes", modes);
  }
  void AddPci(const std::string& slot, const std::string& classCode, const std::string& resource) {
    const std::string dir = roots_.sys + "/bus/pci/devices/" + slot;
    Write(dir + "/class", classCode + "\n");
    Write(dir + "/resource", resource);
  }
  // One line of a PCI device's resource file: first address, last address, flags. The numbers are
  // padded to 16 digits, which makes 57 characters with the newline and fits the buffer.
  static std::string Io(uint32_t first, uint32_t last) {
    char line[96];
    std::snprintf(line, sizeof line, "0x%016x 0x%016x 0x0000000000040101\n", first, last);
    return line;
  }
  // The same three columns as Io with other flags, which mark a memory range; such a range holds
  // no port address. The casts are needed because uint64_t is not unsigned long long on each
  // platform, while the format demands exactly that type.
  static std::string Memory(uint64_t first, uint64_t last) {
    char line[96];
    std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x0000000000040200\n",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
    return line;
  }
  static constexpr char kUnused[] = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";

  // A PC with its own port at 0x378, a PCI Express card at 0xD010 driven by
  // parport_pc, a serial-and-parallel card at 0xC010 driven through
  // parport_serial, a parallel card whose driver is not loaded at 0xE000,
  // a disk controller and a bridge whose window spans the cards.
  void TypicalMachine() {
    // 888 and 1912 are 0x378 and 0x778. The next two bases are 0xD010 (53248 + 16) and 0xC010
    // (49152 + 16).
    AddParport(0, "888\t1912\n", "PCSPP,TRISTATE,COMPAT,EPP,ECP,DMA\n");
    AddParport(1, "53264\t53248\n", "PCSPP,TRISTATE\n");
    AddParport(2, "49168\t0\n", "PCSPP,TRISTATE,EPP\n");
    Write(roots_.proc + "/sys/dev/parport/parportX/base-addr", "4096\t0\n");  // not a port
    // This card and the next have class 0x0700xx, not the parallel class 0x0701xx. Their parallel
    // ports are therefore known through the kernel's entries alone. They also list their ranges in
    // opposite order, so a position in the list cannot tell which range is the port.
    AddPci("0000:03:00.0", "0x070002", Io(0xD010, 0xD017) + Io(0xD000, 0xD007));
    AddPci("0000:02:00.0", "0x070002", Io(0xC000, 0xC007) + Io(0xC010, 0xC017));
    // The first resource line is unused and has to be skipped; the port is the first range that is
    // really there.
    AddPci("0000:04:00.0", "0x070101", std::string(kUnused) + Io(0xE000, 0xE007));
    AddPci("0000:00:1f.2", "0x010601", Io(0xF000, 0xF007) + Memory(0xFE000000, 0xFE000FFF));
    std::string bridge = "";
    // Puts the bridge's window on the fourteenth line, behind the entries of the device itself.
    // The window 0xC000 to 0xEFFF contains the addresses of all three cards, so a search that took
    // the first enclosing range could pick the bridge.
    for (int i = 0; i < 13; ++i) bridge += kUnused;
    AddPci("0000:00:1c.0", "0x060400", bridge + Io(0xC000, 0xEFFF));
  }

  QTemporaryDir tmp_;
  platform::PortRoots roots_;
  platform::LinuxPortSystem system_;
};

TEST_F(MadeUpMachine, ReadsTheKernelsPortsAndThePciParallelControllers) {
  TypicalMachine();
  const platform::PortInventory inventory(system_, roots_);
  const platform::MachinePorts machine = inventory.Read();

  ASSERT_EQ(machine.kernel.size(), 3u);
  EXPECT_EQ(inventory.Describe(machine.kernel[0]),
            roots_.dev + "/parport0 (0x378, ISA, SPP/PS2/EPP/ECP)");
  // The extended register goes with the ECP mode, which just this port reports; its high base,
  // 0x778, comes from the second number in base-addr.
  EXPECT_TRUE(machine.kernel[0].HasEcr());
  EXPECT_EQ(machine.kernel[0].baseHi, 0x778u);
  EXPECT_EQ(inventory.Describe(machine.kernel[1]), roots_.dev + "/parport1 (0xD010, PCI, SPP/PS2)");
  EXPECT_EQ(machine.kernel[1].pciSlot, "0000:03:00.0");
  EXPECT_FALSE(machine.kernel[1].HasEcr());
  EXPECT_EQ(inventory.Describe(machine.kernel[2]),
            roots_.dev + "/parport2 (0xC010, PCI, SPP/PS2/EPP)");
  EXPECT_EQ(machine.kernel[2].pciSlot, "0000:02:00.0") << "the function, not the bridge";

  // Parallel controllers only; the card's first range is its port.
  ASSERT_EQ(machine.pci.size(), 1u);
  // Just the card without a driver remains here. The two serial-class cards, the disk controller
  // and the bridge have other class codes.
  EXPECT_EQ(machine.pci[0].slot, "0000:04:00.0");
  // The lowest byte of the class code 0x070101.
  EXPECT_EQ(machine.pci[0].interface, 1u);
  EXPECT_EQ(machine.pci[0].io, (std::vector<platform::IoRange>{{0xE000, 0xE007}}));

  for (const uint32_t address : {0x378u, 0xD010u, 0xC010u, 0xE000u}) {
    EXPECT_TRUE(machine.IsParallelPort(address)) << std::hex << address;
  }
  // Near misses: 0x278 is a list item but not in this machine, 0xD000 and 0xC000 are the cards'
  // other ranges, 0xD011 lies inside a port's range without being its base, 0xF000 is the disk
  // controller, and 0x1000 is the 4096 of parportX.
  for (const uint32_t address : {0x278u, 0xD000u, 0xD011u, 0xF000u, 0xC000u, 0x1000u}) {
    EXPECT_FALSE(machine.IsParallelPort(address)) << std::hex << address;
  }
}

TEST_F(MadeUpMachine, AnEmptyOrMissingTreeShowsNoPorts) {
  const platform::PortInventory empty(system_, roots_);
  EXPECT_TRUE(empty.Read().kernel.empty());
  // Roots that do not exist count as a machine without ports; nothing throws and no error is
  // reported.
  const platform::PortInventory missing(system_, {"/nonexistent/proc", "/nonexistent/sys", "/dev"});
  const platform::MachinePorts none = missing.Read();
  EXPECT_TRUE(none.kernel.empty());
  EXPECT_TRUE(none.pci.empty());
  EXPECT_EQ(missing.DescribeAll(none), "keiner");
}

TEST_F(MadeUpMachine, TheListKeepsItsThreeItemsFirstAndNumbersTheOthersOn) {
  TypicalMachine();
  const platform::PortInventory inventory(system_, roots_);
  const std::vector<TPortItem> items = ReadPortItems(&inventory);

  std::vector<std::string> texts;
  for (const TPortItem& item : items) texts.push_back(item.text);
  // The port at 0x378 matches the first item and is not listed twice. The others follow from
  // number 3 on, first the kernel's ports in their order and then the controller without a driver.
  EXPECT_EQ(texts, (std::vector<std::string>{"LTP 1 378h", "LTP 1 3BCh", "LTP 2 278h",
                                             "LTP 3 D010h", "LTP 4 C010h", "LTP 5 E000h"}));
  EXPECT_EQ(items[0].tooltip, roots_.dev + "/parport0 (0x378, ISA, SPP/PS2/EPP/ECP)");
  // The item stays selectable although no port was found at 0x3BC; just its tooltip says so.
  EXPECT_EQ(items[1].tooltip, "kein Treiber meldet einen Port hier");
  EXPECT_EQ(items[3].tooltip, roots_.dev + "/parport1 (0xD010, PCI, SPP/PS2)");
  EXPECT_EQ(items[5].tooltip, "0xE000, PCI 0000:04:00.0, ohne Treiber (kein /dev/parport)");

  // Nobody asked the machine: the three items alone.
  const std::vector<TPortItem> plain = ReadPortItems(nullptr);
  ASSERT_EQ(plain.size(), 3u);
  // Without an inventory the tooltip is empty, since nothing is known about the address either
  // way.
  EXPECT_EQ(plain[2], (TPortItem{"LTP 2 278h", 0x278, ""}));
}

TEST_F(MadeUpMachine, ATextSelectsTheAddressOfTheItemItSpellsElse0x378) {
  TypicalMachine();
  const platform::PortInventory inventory(system_, roots_);
  const std::vector<TPortItem> items = ReadPortItems(&inventory);
  // The text must equal an item's text exactly. Another case, a trailing space, or a number that
  // does not go with the address gives 0x378, and so does 0xD010, a spelling that --lpt accepts
  // but the window does not.
  const struct {
    const char* text;
    int32_t address;
  } cases[] = {
      {"LTP 1 378h", 0x378},   {"LTP 1 3BCh", 0x3BC},
      {"LTP 2 278h", 0x278},   {"LTP 3 D010h", 0xD010},
      {"LTP 5 E000h", 0xE000}, {"ltp 3 d010h", 0x378},
      {"LTP 3 D010h ", 0x378}, {"LTP 4 D010h", 0x378},
      {"0xD010", 0x378},       {"", 0x378},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortAddressOf(c.text, items), c.address) << "'" << c.text << "'";
  }
}

// Hands the parser the machine's ports. The pointer may be to an inventory without ports, which
// the refusal texts then mention.
CommandLine Parse(const QStringList& args, const platform::PortInventory* inventory) {
  return ParseCommandLine(QStringList{QStringLiteral("/usr/bin/tivalo-server")} + args, inventory);
}

TEST_F(MadeUpMachine, LptTakesAddressesDevicesAndTextsOfTheMachinesPorts) {
  TypicalMachine();
  const platform::PortInventory inventory(system_, roots_);
  const struct {
    const char* arg;
    const char* item;
  } cases[] = {
      {"0xD010", "LTP 3 D010h"},      {"0xd010", "LTP 3 D010h"},   {"53264", "LTP 3 D010h"},
      {"$D010", "LTP 3 D010h"},       {"parport1", "LTP 3 D010h"}, {"/dev/parport1", "LTP 3 D010h"},
      {"LTP 3 D010h", "LTP 3 D010h"}, {"parport0", "LTP 1 378h"},  {"0x3BC", "LTP 1 3BCh"},
      {"632", "LTP 2 278h"},          {"0xE000", "LTP 5 E000h"},   {"0xC010", "LTP 4 C010h"},
  };
  for (const auto& c : cases) {
    const CommandLine line = Parse({"--lpt", c.arg}, &inventory);
    EXPECT_FALSE(line.exit) << c.arg << ": " << line.error;
    EXPECT_EQ(line.options.lpt, std::optional<std::string>(c.item)) << c.arg;
  }
}

TEST_F(MadeUpMachine, LptRefusesWhatTheMachineDoesNotShowAndNamesTheKernelsPorts) {
  TypicalMachine();
  const platform::PortInventory inventory(system_, roots_);
  const std::string ports =
      "der Kernel kennt " + roots_.dev + "/parport0 (0x378, ISA, SPP/PS2/EPP/ECP), " + roots_.dev +
      "/parport1 (0xD010, PCI, SPP/PS2), " + roots_.dev + "/parport2 (0xC010, PCI, SPP/PS2/EPP)";
  // Three kinds of refusal: a device the kernel does not have, an address in range where no port
  // was found, and a text that is no port at all. 0xFF and 0x10000 fall into the last kind, the
  // second of them because port addresses have 16 bits. "LTP 9 D010h" does too, since its number
  // does not match the address.
  const struct {
    const char* arg;
    std::string says;
  } cases[] = {
      {"parport3", "--lpt: parport3 hat der Kernel nicht; " + ports},
      {"/dev/parport9", "--lpt: parport9 hat der Kernel nicht; " + ports},
      {"0xE100", "--lpt: an 0xE100 zeigt der Rechner keinen Parallelport; " + ports},
      {"0xF000", "--lpt: an 0xF000 zeigt der Rechner keinen Parallelport; " + ports},
      {"0xD000", "--lpt: an 0xD000 zeigt der Rechner keinen Parallelport; " + ports},
      {"0xFF", "--lpt: '0xFF' ist kein Parallelport"},
      {"0x10000", "--lpt: '0x10000' ist kein Parallelport"},
      {"/dev/parportX", "--lpt: '/dev/parportX' ist kein Parallelport"},
      {"LTP 9 D010h", "--lpt: 'LTP 9 D010h' ist kein Parallelport"},
  };
  for (const auto& c : cases) {
    const CommandLine line = Parse({"--lpt", c.arg}, &inventory);
    EXPECT_TRUE(line.exit) << c.arg;
    EXPECT_EQ(line.exitCode, 2) << c.arg;
    EXPECT_EQ(line.error.rfind("tivalo-server: " + c.says, 0), 0u) << line.error;
    // Checked separately because the last four rows do not contain the list of ports in their
    // expected text.
    EXPECT_NE(line.error.find(ports), std::string::npos) << line.error;
    EXPECT_EQ(line.error.find('\n'), line.error.size() - 1) << "one line: " << line.error;
  }

  // Without any port in the kernel the line says so; the three of old still go.
  const platform::PortInventory bare(system_,
                                     {roots_.proc + "/none", roots_.sys + "/none", "/dev"});
  const CommandLine refused = Parse({"--lpt", "parport0"}, &bare);
  EXPECT_NE(refused.error.find("parport0 hat der Kernel nicht; der Kernel kennt keinen "
                               "Parallelport"),
            std::string::npos)
      << refused.error;
  EXPECT_EQ(Parse({"--lpt", "0x278"}, &bare).options.lpt, std::optional<std::string>("LTP 2 278h"));
}

class WindowList : public MadeUpMachine {
 protected:
  // The order counts: the tree must be complete before the inventory gets its roots, and the
  // inventory must be set before Create, as the form fills its list from it.
  void SetUp() override {
    MadeUpMachine::SetUp();
    TypicalMachine();
    inventory_.emplace(system_, roots_);
    fakes_.inventory = &*inventory_;
    form_ = &fakes_.Create();
  }
  QStringList Items() const {
    QStringList items;
    for (int i = 0; i < form_->Port->count(); ++i) items << form_->Port->itemText(i);
    return items;
  }

  support::ErrorCapture errors_;
  // Optional because the roots are not known until SetUp has run. It stands before fakes_, so it
  // is destroyed after the form that points to it.
  std::optional<platform::PortInventory> inventory_;
  support::FormOnFakes fakes_;
  TForm1* form_ = nullptr;
};

TEST_F(WindowList, ShowsTheMachinesPortsAfterTheThreeAndStartsOnTheChosenOne) {
  EXPECT_EQ(Items(), (QStringList{"LTP 1 378h", "LTP 1 3BCh", "LTP 2 278h", "LTP 3 D010h",
                                  "LTP 4 C010h", "LTP 5 E000h"}));
  EXPECT_EQ(form_->Port->currentText(), QStringLiteral("LTP 1 378h"));
  EXPECT_EQ(form_->Port->itemData(3, Qt::ToolTipRole).toString(),
            QString::fromStdString(roots_.dev + "/parport1 (0xD010, PCI, SPP/PS2)"));

  // Item 3 is the first one that comes from the machine; selecting it carries the item's tooltip
  // over to the box itself.
  form_->Port->setCurrentIndex(3);
  EXPECT_EQ(form_->Port->toolTip(),
            QString::fromStdString(roots_.dev + "/parport1 (0xD010, PCI, SPP/PS2)"));
  ASSERT_TRUE(fakes_.StartWithoutFrameTimer());
  EXPECT_EQ(LPTAddress, 0xD010);

  // Typed, an item's text means that item; any other text 0x378.
  const struct {
    const char* typed;
    int32_t address;
  } cases[] = {{"LTP 5 E000h", 0xE000}, {"LTP 2 278h", 0x278}, {"LTP 5 E001h", 0x378}};
  for (const auto& c : cases) {
    // Sets the text without choosing an item, as a user typing would, so the address has to be
    // found from the text.
    form_->Port->setEditText(QString::fromLatin1(c.typed));
    platform::Dispatch([&] { form_->start(nullptr); });
    EXPECT_EQ(LPTAddress, c.address) << c.typed;
  }
  // Each start opened its port anew, the one chosen from the list and the three typed ones, in
  // that order.
  EXPECT_EQ(fakes_.ports.opened, (std::vector<int32_t>{0xD010, 0xE000, 0x278, 0x378}));
  EXPECT_TRUE(errors_.shown().empty());
}

TEST_F(WindowList, OpeningTheListReadsTheMachineAgainAndKeepsTheText) {
  // Deliberately an unfinished text that matches no item, which a refilled combo box could easily
  // replace.
  form_->Port->setEditText(QStringLiteral("LTP 3 D0"));
  // 57344 is 0xE000, so this kernel port takes over the address of the item that had no driver.
  // That item keeps its number and gets a new tooltip. 61440 is 0xF000, a new address, and becomes
  // item 6.
  AddParport(3, "57344\t0\n", "PCSPP\n");  // the driver took the card at 0xE000
  AddParport(4, "61440\t0\n", "PCSPP\n");
  form_->Port->showPopup();
  form_->Port->hidePopup();
  EXPECT_EQ(Items(), (QStringList{"LTP 1 378h", "LTP 1 3BCh", "LTP 2 278h", "LTP 3 D010h",
                                  "LTP 4 C010h", "LTP 5 E000h", "LTP 6 F000h"}));
  EXPECT_EQ(form_->Port->itemData(5, Qt::ToolTipRole).toString(),
            QString::fromStdString(roots_.dev + "/parport3 (0xE000, PCI, SPP)"));
  EXPECT_EQ(form_->Port->currentText(), QStringLiteral("LTP 3 D0"));
}

TEST_F(WindowList, LptNamesTheItemTheWindowStartsOn) {
  // The parser and the window read the same inventory, so the text chosen here is one the window's
  // list contains.
  const CommandLine line = Parse({"--lpt", "/dev/parport2"}, &*inventory_);
  ASSERT_FALSE(line.exit) << line.error;
  ApplyOptions(line.options, *fakes_.engine, *form_);
  EXPECT_EQ(form_->Port->currentText(), QStringLiteral("LTP 4 C010h"));
  ASSERT_TRUE(fakes_.StartWithoutFrameTimer());
  EXPECT_EQ(fakes_.ports.opened, std::vector<int32_t>{0xC010});
}

}  // namespace
