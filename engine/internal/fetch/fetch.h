#pragma once
// Fetching the text of a web page that a user named: the one place where the engine
// connects to an address chosen from outside. The online client connects only to public
// addresses, checking each one it is about to connect to (every redirect hop included)
// and connecting to exactly that address, so a name cannot resolve one way for the check
// and another for the connection. Knows nothing of hits, the engine or the API.

#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace net {
class Client;
}

namespace fetch {

// Every address of the host was refused ("不允许抓取内网或保留地址").
extern const base::ErrorId ErrNotPublic;
// The address does not begin with "http://" or "https://" ("链接需以 http(s):// 开头").
extern const base::ErrorId ErrScheme;

// Whether an IP address (text form, IPv4 or IPv6) may be fetched in the online edition:
// not loopback, private, link-local, multicast, unspecified, shared, documentation,
// benchmarking, translation or otherwise reserved. An IPv4 address written in IPv6 form
// counts as IPv4. Text that is no address is refused.
bool PublicIP(std::string_view ip);

struct ClientOptions {
  // Public addresses only, no proxy, 20 s per page and 10 s to connect (TLS included).
  // Otherwise the desktop's ordinary client: any address, the environment's proxy.
  bool Online = false;
  // Test seam: the online client also admits 127.0.0.1 itself (no other loopback form), so
  // a test server there can stand for a public page that redirects elsewhere.
  bool LoopbackForTesting = false;
};
std::unique_ptr<net::Client> NewClient(ClientOptions o);

// The page's title, description and visible text, one line each (title and description
// only when present), cut to 5000 characters and "…". Blocking: one GET, at most 2 MiB.
base::Result<std::string> Text(const base::Token& tok, net::Client& client, std::string_view url);

// The text lines of a raw HTML page, as Text builds them.
std::string PageText(std::string_view html);
// Named and numeric character references decoded.
std::string UnescapeHTML(std::string_view s);

}  // namespace fetch
