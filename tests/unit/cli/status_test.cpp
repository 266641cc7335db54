/*
 * Checks the status text that formatRuntime makes from a device snapshot, or the error of reading
 * one, together with the settings and a given time. Because the time is an argument, handshake
 * ages come out the same on every run. The helpers build keys, networks and a device with fixed
 * values, and the tests compare the whole text, so a line that is extra, missing or out of order
 * shows up.
 */
#include "cli/status.hpp"

#include <gtest/gtest.h>

#include "tunnel/keys.hpp"

namespace veyra::cli {
namespace {

using namespace std::chrono_literals;

// Fills all bytes with one value, so different fills give keys that are easy to tell apart in the
// output.
wg::Key keyOf(std::uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  return k;
}
std::string b64(std::uint8_t fill) { return tunnel::keyToBase64(keyOf(fill)); }
// Dereferences the parse result unchecked, so pass only valid CIDR text.
util::IpNet net(const char* text) { return *util::IpNet::parseCidr(text); }

const auto kNow = std::chrono::system_clock::time_point(1'700'000'100s);

wg::DeviceSnapshot device() {
  wg::DeviceSnapshot d;
  d.name = "vy";
  d.publicKey = keyOf(0x22);
  d.listenPort = 51920;
  return d;
}

TEST(FormatRuntime, Cases) {
  wg::PeerSnapshot full;
  full.publicKey = keyOf(0xaa);
  full.endpoint = wg::UdpEndpoint{*util::IpAddr::parse("10.0.0.2"), 51820};
  full.allowedIps = {net("100.100.3.4/32"), net("192.168.10.0/24")};
  // 12.6 seconds ago is expected as 13: the fraction is not simply cut off.
  full.lastHandshake = kNow - 12s - 600ms;
  // Whole thousands are shown and the rest is dropped: 123'999 gives 123, and 999 below gives 0.
  full.rxBytes = 123'999;
  full.txBytes = 999;
  // Only the key is set: the endpoint and allowed ips lines are then left out, and the handshake
  // reads "never".
  wg::PeerSnapshot bare;
  bare.publicKey = keyOf(0xbb);

  RuntimeSettings everything{"server-code-26-characters!", "knock", "100.100.100.1", true};
  RuntimeSettings nothing{"", "", "", false};
  RuntimeSettings restarting = nothing;
  restarting.tunnelRestarting = true;
  auto withPeers = device();
  withPeers.peers = {full, bare};

  // When the device cannot be read, one line is the whole output, even with every setting filled
  // in. While restarting, that line is a different one, and it also stands above the normal text
  // once the interface is readable.
  struct Case {
    const char* name;
    util::Result<wg::DeviceSnapshot> device;
    RuntimeSettings settings;
    std::string want;
  } cases[] = {
      {"no interface", util::fail("wireguard device vy: file does not exist", ENOENT), everything,
       "没有安全网络\n"},
      {"restarting, no interface yet", util::fail("wireguard device vy: file does not exist", ENOENT), restarting,
       "安全网络重启中\n"},
      {"restarting, the new interface readable", device(), restarting,
       "安全网络重启中\n"
       "激活状态： false\n"
       "[interface]:   vy\n"
       "  [public key]:  " + b64(0x22) + "\n"
       "  [port]:  51920\n"
       "\n"},
      {"optional lines left out, no peers", device(), nothing,
       "激活状态： false\n"
       "[interface]:   vy\n"
       "  [public key]:  " + b64(0x22) + "\n"
       "  [port]:  51920\n"
       "\n"},
      {"every line", withPeers, everything,
       "服务器安全码： server-code-26-characters!\n"
       "敲门安全码： knock\n"
       "主服务器安全网络地址： 100.100.100.1\n"
       "激活状态： true\n"
       "[interface]:   vy\n"
       "  [public key]:  " + b64(0x22) + "\n"
       "  [port]:  51920\n"
       "\n"
       "[peer]:  " + b64(0xaa) + "\n"
       "  [endpoint]:  10.0.0.2:51820\n"
       "  [allowed ips]:  100.100.3.4/32,192.168.10.0/24\n"
       "  [latest handshake]: 13  seconds ago\n"
       "  [transfer]:  123 KiB received, 0 KiB sent\n"
       "[peer]:  " + b64(0xbb) + "\n"
       "  [latest handshake]: never\n"
       "  [transfer]:  0 KiB received, 0 KiB sent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRuntime(c.device, c.settings, kNow), c.want);
  }
}

TEST(FormatRuntime, NeverShowsThePrivateKey) {
  auto d = device();
  // The fill differs from the public key's 0x22, so a match could only come from the private key.
  d.privateKey = keyOf(0x11);
  auto text = formatRuntime(d, RuntimeSettings{"code", "knock", "", true}, kNow);
  EXPECT_EQ(text.find(b64(0x11)), std::string::npos);
}

}  // namespace
}  // namespace veyra::cli
