// Which addresses the online page fetcher may connect to.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "fetch/fetch.h"

namespace fetch {

namespace {

struct Range4 {
  uint32_t net;
  int bits;
};

constexpr uint32_t v4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

// Every IPv4 range that is not the public internet.
constexpr Range4 kRefused4[] = {
    {v4(0, 0, 0, 0), 8},        // "this network", the unspecified address included
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, the broadcast address included
};

bool public4(uint32_t a) {
  for (const Range4& r : kRefused4) {
    uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
    if ((a & mask) == r.net) return false;
  }
  return true;
}

using Bytes16 = std::array<uint8_t, 16>;

struct Range6 {
  Bytes16 net;
  int bits;
};

bool inRange(const Bytes16& a, const Range6& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (std::memcmp(a.data(), r.net.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (a[full] & mask) == (r.net[full] & mask);
}

// Ranges inside global unicast (2000::/3) that are still not the public internet.
const Range6 kRefused6[] = {
    {{0x20, 0x01}, 23},              // protocol assignments (Teredo among them)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4: an IPv4 address in disguise
    {{0x3f, 0xff}, 20},              // documentation
};

bool public6(const Bytes16& a) {
  // Outside 2000::/3 lies only what is not public: unspecified, loopback, IPv4-compatible,
  // translation (64:ff9b::/96, 64:ff9b:1::/48), discard, unique local (fc00::/7),
  // link-local (fe80::/10), site-local (fec0::/10), multicast (ff00::/8) and unassigned.
  if ((a[0] & 0xE0) != 0x20) return false;
  for (const Range6& r : kRefused6) {
    if (inRange(a, r)) return false;
  }
  return true;
}

}  // namespace

bool PublicIP(std::string_view ip) {
  std::string text(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return public4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  Bytes16 b;
  std::memcpy(b.data(), a6.s6_addr, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return public4(v4(b[12], b[13], b[14], b[15]));
  return public6(b);
}

}  // namespace fetch
