// Host lookup: the addresses of the machine's up interfaces, read from the
// kernel, and the address list the window shows.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QHostAddress>
#include <QNetworkInterface>
#include <algorithm>
#include <deque>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/window/Unit1.h"
#include "platform/HostLookup.h"
#include "tests/support/HostLookup.h"

namespace {

// A getifaddrs() list built by hand.
class IfAddrsList {
 public:
  // Appends one entry, as the kernel gives one per interface and address. An IPv4 address takes
  // precedence over the ipv6 flag; with neither, ifa_addr stays null, as for an interface without
  // an address.
  void Add(const char* name, unsigned flags, std::optional<platform::InAddr> ipv4,
           bool ipv6 = false) {
    auto& e = entries_.emplace_back();
    e.name = name;
    // The name points into the entry's own string. Short names may be stored inside the string
    // object itself, so moving the entry would leave this pointer dangling.
    e.entry.ifa_name = e.name.data();
    e.entry.ifa_flags = flags;
    if (ipv4) {
      e.in.sin_family = AF_INET;
      // The four bytes are copied in written order, which is network byte order, so no swapping is
      // needed.
      std::copy(ipv4->begin(), ipv4->end(), reinterpret_cast<uint8_t*>(&e.in.sin_addr));
      e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.in);
    } else if (ipv6) {
      e.in6.sin6_family = AF_INET6;
      e.entry.ifa_addr = reinterpret_cast<sockaddr*>(&e.in6);
    }
  }
  // Links the entries and returns the first, so it is called after the last Add. Writing i + 1 <
  // size() keeps an empty list from underflowing the unsigned size, and the last ifa_next stays
  // null from its initialisation. The pointers are valid as long as the list lives.
  const ifaddrs* Head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i)
      entries_[i].entry.ifa_next = &entries_[i + 1].entry;
    return entries_.empty() ? nullptr : &entries_.front().entry;
  }

 private:
  // Holds the storage for either address kind next to the ifaddrs that points to it. The empty
  // braces null its pointers and zero the flags.
  struct Entry {
    std::string name;
    ifaddrs entry{};
    sockaddr_in in{};
    sockaddr_in6 in6{};
  };
  std::deque<Entry> entries_;  // entries point into each other: they must not move
};

TEST(UpIPv4Addresses, KeepsTheKernelsOrderAndLeavesOutLoopback) {
  IfAddrsList list;
  list.Add("lo", IFF_UP | IFF_LOOPBACK, platform::InAddr{127, 0, 0, 1});
  list.Add("eth0", IFF_UP, std::nullopt, /*ipv6=*/true);
  list.Add("eth0", IFF_UP, platform::InAddr{192, 0, 2, 10});
  list.Add("eth1", 0, platform::InAddr{203, 0, 113, 7});  // down
  list.Add("ppp0", IFF_UP, std::nullopt);                 // no address
  list.Add("wlan0", IFF_UP, platform::InAddr{198, 51, 100, 5});
  // Of six entries two remain: loopback, the IPv6 entry, the interface that is down and the one
  // without an address drop out.
  const std::vector<platform::InAddr> expected = {{192, 0, 2, 10}, {198, 51, 100, 5}};
  EXPECT_EQ(platform::UpIPv4Addresses(list.Head()), expected);
}

TEST(UpIPv4Addresses, LoopbackOnlyWhenItIsTheOnlyOne) {
  IfAddrsList list;
  list.Add("lo", IFF_UP | IFF_LOOPBACK, platform::InAddr{127, 0, 0, 1});
  list.Add("eth0", 0, platform::InAddr{192, 0, 2, 10});  // down
  const std::vector<platform::InAddr> expected = {{127, 0, 0, 1}};
  EXPECT_EQ(platform::UpIPv4Addresses(list.Head()), expected);

  IfAddrsList nothing;
  nothing.Add("lo", IFF_LOOPBACK, platform::InAddr{127, 0, 0, 1});  // down
  EXPECT_TRUE(platform::UpIPv4Addresses(nothing.Head()).empty());
  EXPECT_TRUE(platform::UpIPv4Addresses(nullptr).empty());
}

TEST(SystemHostLookup, DottedQuad) {
  platform::SystemHostLookup lookup;
  EXPECT_EQ(lookup.inet_ntoa({192, 0, 2, 10}), "192.0.2.10");
  EXPECT_EQ(lookup.inet_ntoa({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(lookup.inet_ntoa({255, 255, 255, 255}), "255.255.255.255");
}

TEST(SystemHostLookup, ListsThisMachinesUpInterfaces) {
  platform::SystemHostLookup lookup;
  ASSERT_EQ(lookup.WSAStartup(0x0101), 0);
  const auto addresses = lookup.LocalHostAddresses();
  ASSERT_TRUE(addresses.has_value());
  ASSERT_FALSE(addresses->empty()) << "not even the loopback interface is up";

  // Checks the shape alone, one to three digits in each place, not that a number stays below 256.
  const std::regex dotted(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  std::vector<std::string> ours;
  for (const platform::InAddr& a : *addresses) {
    const std::string text = lookup.inet_ntoa(a);
    EXPECT_TRUE(std::regex_match(text, dotted)) << text;
    if (addresses->size() > 1) {
      EXPECT_NE(a[0], 127) << text;
    }
    ours.push_back(text);
  }

  // Qt reads the interfaces its own way (netlink): the same set must come out.
  std::vector<std::string> qts, qtLoopback;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    if (!(iface.flags() & QNetworkInterface::IsUp)) continue;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
      // Loopback addresses are collected apart, so that the same fallback rule can be applied to
      // Qt's list: they count if no other IPv4 address is up.
      const bool loop = iface.flags() & QNetworkInterface::IsLoopBack;
      (loop ? qtLoopback : qts).push_back(entry.ip().toString().toStdString());
    }
  }
  if (qts.empty()) qts = qtLoopback;
  // The two sources need not agree on the order, so both lists are sorted and compared as sets.
  std::sort(ours.begin(), ours.end());
  std::sort(qts.begin(), qts.end());
  EXPECT_EQ(ours, qts);
  EXPECT_EQ(lookup.WSACleanup(), 0);
}

// ---------------------------------------------------------- the window's list

TEST(localips, ListsEveryAddressOfTheEntryWithCrLf) {
  // One scripted lookup and what localips makes of it. A missing entry means no host entry at all,
  // which differs from an entry with an empty list, though both give an empty text.
  struct Row {
    const char* name;
    int startup;
    std::optional<std::vector<platform::InAddr>> entry;
    std::string text;
    int cleanups;
  };
  const Row rows[] = {
      {"two addresses in order", 0,
       std::vector<platform::InAddr>{{192, 0, 2, 10}, {198, 51, 100, 5}},
       "192.0.2.10\r\n198.51.100.5\r\n", 1},
      {"one address", 0, std::vector<platform::InAddr>{{10, 1, 2, 3}}, "10.1.2.3\r\n", 1},
      {"empty address list", 0, std::vector<platform::InAddr>{}, "", 1},
      {"no host entry", 0, std::nullopt, "", 1},
      {"library refuses to start", 10091, std::vector<platform::InAddr>{{10, 1, 2, 3}}, "", 0},
  };
  // Every address ends in CR LF, the last one too. A non-zero startup result ends the attempt: the
  // text is empty although an address is set, and no clean-up follows, since that is owed just for
  // a successful start.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::HostLookup lookup;
    lookup.startupResult = row.startup;
    lookup.entry = row.entry;
    EXPECT_EQ(localips(lookup), row.text);
    EXPECT_EQ(lookup.startups, 1);
    EXPECT_EQ(lookup.cleanups, row.cleanups);
  }
}

// The exception reaches the caller unchanged, yet the clean-up has run once by then. Code after
// the loop would be skipped by the throw, so it has to happen during unwinding.
TEST(localips, CleansUpWhenBuildingTheTextFails) {
  struct Failing : support::HostLookup {
    std::string inet_ntoa(platform::InAddr) override { throw std::runtime_error("boom"); }
  } lookup;
  lookup.entry = std::vector<platform::InAddr>{{10, 0, 0, 1}};
  EXPECT_THROW(localips(lookup), std::runtime_error);
  EXPECT_EQ(lookup.cleanups, 1);
}

}  // namespace
