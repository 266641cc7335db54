/*
 * Registers the install flags, then checks and completes the settings they produce. Parsing the
 * command line writes straight into the server record and into InstallFlags, so
 * chooseServerSecurityCode and parseFlags give sensible results only after parsing. parseFlags
 * builds on its own earlier results: the cluster address feeds the own registry entry and the
 * default advertise address. Problems come back as a failed Status.
 */
#include "cli/flags.hpp"

#include <unistd.h>

#include <charconv>
#include <set>
#include <string_view>

#include "util/ids.hpp"

namespace veyra::cli {

// The options keep references to `server` and `flags`, so both must outlive the parse.
void addInstallFlags(cmdline::Command& command, store::cServer& server, InstallFlags& flags) {
  // A callback rather than a bound field, because an explicit empty code must be told apart from a
  // missing flag.
  command.optionCalling(
      "-s,--scode",
      [&server, &flags](const std::string& code) {
        server.ServerSecurityCode = code;
        flags.securityCodeGiven = true;
      },
      "网络安全码，同一网络相同（不指定则随机生成）");
  command.option("-i,--id", server.ClusterId, "本机集群ID(默认为1)，同一集群不能冲突");
  command.option("--ip", server.ClusterIP, "本机网络IP，不指定则随机选择一个本机IP");
  command.option("-a,--advertise-address", server.AdvertiseAddress,
                 "114.14.144.141:51922 通告地址，用于客户端连接");
  command.option("--servers", flags.servers, "id:ip,id:ip").delimiter(',');
}

util::Status checkRoot() {
  // A platform without user ids reports -1 and passes.
  auto uid = static_cast<long>(getuid());
  if (uid != 0 && uid != -1) return util::fail("need root permission");
  return {};
}

std::string newServerSecurityCode() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Bytes at or above the largest multiple of the alphabet's size are
  // drawn again, so every character is equally likely.
  constexpr unsigned kUnbiased = 256 / kAlphabet.size() * kAlphabet.size();
  std::string code;
  // Rejected bytes leave the code short, so further rounds top it up until all 26 places are
  // filled.
  while (code.size() < kServerSecurityCodeLength) {
    for (unsigned char b : util::secureRandomBytes(kServerSecurityCodeLength)) {
      // The limit is 256 / 62 * 62 = 248, so 248 to 255 are dropped; byte 100 gives index 38, 'C'.
      if (b < kUnbiased && code.size() < kServerSecurityCodeLength) code.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return code;
}

util::Status chooseServerSecurityCode(store::cServer& server, const InstallFlags& flags) {
  if (!flags.securityCodeGiven) {
    server.ServerSecurityCode = newServerSecurityCode();
  } else if (server.ServerSecurityCode.empty()) {
    return util::fail("server security code empty");
  }
  return {};
}

namespace {

// Empty parts are kept: "1:" gives "1" and "", and an empty text gives one empty part.
std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

util::Status parseFlags(store::cServer& server, util::IpAddr& tunnelIP, const std::vector<std::string>& servers,
                        const std::function<util::Result<std::string>()>& defaultAddress) {
  // Settled first, since the registry entry and advertise address below copy it.
  if (server.ClusterIP.empty()) {
    auto ip = defaultAddress();
    if (!ip || ip->empty()) return util::fail("can not find ip");
    server.ClusterIP = *ip;
  }

  std::set<std::int64_t> seen;
  for (const auto& item : servers) {
    auto parts = splitAll(item, ':');
    if (parts.size() != 2) return util::fail("nodes args error:" + item);
    std::int64_t id = 0;
    const auto& idText = parts[0];
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end check
    // and an overflowing number by `ec`.
    if (ec != std::errc() || end != idText.data() + idText.size() || idText.empty() || id < 1) {
      return util::fail("id error:" + item);
    }
    if (!util::IpAddr::parse(parts[1])) return util::fail("nodes args error:" + item);
    if (!seen.insert(id).second) return util::fail("node id duplicate:" + item);
    server.RegistryServers.push_back(store::RegistryServerInfo{id, parts[1]});
  }

  // An entry that already carries this server's id is kept with its own address, and no second one
  // is added.
  bool hasSelf = false;
  for (const auto& entry : server.RegistryServers) hasSelf = hasSelf || entry.ClusterId == server.ClusterId;
  if (!hasSelf) server.RegistryServers.push_back(store::RegistryServerInfo{server.ClusterId, server.ClusterIP});

  if (server.AdvertiseAddress.empty()) server.AdvertiseAddress = server.ClusterIP + ":51920";
  if (server.Uuid.empty()) server.Uuid = util::newId();
  tunnelIP = util::IpAddr::v4(100, 100, 100, static_cast<std::uint8_t>(server.ClusterId & 0xff));
  return {};
}

}  // namespace veyra::cli
