#pragma once
// Which requests the control page answers. A web page from elsewhere, open in
// the operator's browser, can make the browser send requests here; it cannot
// choose their Origin, and a name it points at this machine shows in Host.
#include <QByteArray>
#include <QStringList>
#include <cstdint>
#include <optional>

struct WebAuthority {
  QByteArray name;  // lower case
  uint16_t port;
  bool operator==(const WebAuthority&) const = default;
};

// "name[:port]" of a Host header or of an http:// origin; port 80 when none.
std::optional<WebAuthority> ParseHost(const QByteArray& host);
std::optional<WebAuthority> ParseOrigin(const QByteArray& origin);

// A Host on the bound port that names this machine by an IPv4 address or by
// one of names (lower case: localhost, the host's own name). Any other name
// may be one that a foreign page points at this machine.
bool HostAllowed(const QByteArray& host, uint16_t boundPort, const QStringList& names);

// The Origin a browser sends for the page served under this Host.
bool SameOrigin(const QByteArray& origin, const QByteArray& host);
