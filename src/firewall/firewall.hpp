// The server's own packet filter: the persistent firewall record, the base
// sets and chains installed at service start and removed at stop, the three
// modes, user forwarding, the system IP-forwarding setting and the white,
// black and proxy-network list edits. Every change of the record (a list
// edit with its set command, or a mode change with its policy commands)
// runs under one process-wide lock; the record is stored at once after
// each change in the database the Host names.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::firewall {

// Persistent firewall settings.
struct firewall {
  std::string Mode = "open";  // "router", "gateway" or "open"
  std::vector<std::string> WhiteIP;
  std::vector<std::string> WhitePort{"22"};  // port numbers as text
  std::vector<std::string> BlackIP;
  std::vector<std::string> ProxyNet;  // CIDR texts, source-NATed when forwarded

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Mode", "mode", &firewall::Mode), field("WhiteIP", "whiteIP", &firewall::WhiteIP),
                      field("WhitePort", "whitePort", &firewall::WhitePort),
                      field("BlackIP", "blackIP", &firewall::BlackIP),
                      field("ProxyNet", "proxyNet", &firewall::ProxyNet)};
  }
  bool operator==(const firewall&) const = default;
};

inline constexpr char kFirewallConfigKey[] = "firewallConfig";

// The firewall's record, defaults until read from the store. The program's
// entry makes the one record of the process (daemon::ProcessRecords) and the
// wiring hands it on in the Host; tests make their own. It is not among the
// records the store saves at creation: a database without it reads as the
// defaults.
class FirewallRecord : public store::ConfigRecord<firewall> {
 public:
  FirewallRecord() : store::ConfigRecord<firewall>(kFirewallConfigKey, firewall{}) {}
};

// Packet-filter object names other parts of the firewall refer to.
inline constexpr char kInputChain[] = "VEYRA-INPUT";
inline constexpr char kRuleChain[] = "VEYRA-RULE";
inline constexpr char kWhiteIPSet[] = "whiteIP";
inline constexpr char kWhitePortSet[] = "whitePort";
inline constexpr char kBlackIPSet[] = "blackIP";
inline constexpr char kProxyNetSet[] = "proxyNet";
inline constexpr char kKnockSet[] = "temp_guest";

inline constexpr char kSysctlConfPath[] = "/etc/sysctl.conf";

// What the firewall acts on: the program runner, the sysctl file, the
// firewall record and the database it is stored in, and the server record
// whose registry servers Init lets in (the process's own, from the daemon's
// wiring; calls that change or read the record need record and db, Init
// also server). Tests pass a recording runner, a temporary file and records
// and a database of their own.
struct Host {
  util::ProcessRunner* runner = &util::systemProcessRunner();
  std::string sysctlConf = kSysctlConfPath;
  store::Database* db = nullptr;
  FirewallRecord* record = nullptr;
  const store::ConfigRecord<store::cServer>* server = nullptr;
};

// Service start: sets, chains (for the interface and address of `tunnel`),
// forwarding on, then the stored mode. Errors are prefixed "init ipset :",
// "init iptables  :" or "open ip forward :"; a mode error comes back
// unchanged.
util::Status Init(const tunnel::WGConfigRecord& tunnel, const Host& host);

// Service stop: policies back to ACCEPT, jumps, chains, the NAT rule and
// every unused set removed. The first failure stops and is returned.
util::Status Clear(const Host& host);

// Changes the mode ("router", "gateway", "open", any case) unless it is the
// current one. "unknown mode: <mode>" for anything else; Mode is then kept.
util::Status ChangeMode(const std::string& mode, const Host& host);

// enable: no "-j DROP" in VEYRA-RULE; disable: one at its top.
util::Status ChangeUserForward(bool enable, const Host& host);

// Sets net.ipv4.ip_forward in host.sysctlConf (other lines kept), then runs
// sysctl -p. Fails with "can not find ip forward config", "read the ip
// forward config error", "edit the ip forward config error" or sysctl's
// output.
util::Status SetSystemIPForward(bool on, const Host& host);

struct BlackWhiteLists {
  std::vector<std::string> BlackIP;
  std::vector<std::string> WhiteIP;
  std::vector<std::string> WhitePort;
};
// The lists as stored (host.record is reloaded from host.db first).
util::Result<BlackWhiteLists> ListBlackWhite(const Host& host);

// List edits: the set first (its failure leaves the record alone), then the
// record's list, then the store. Adding does not check for duplicates;
// deleting removes every equal entry.
util::Status AddWhiteIP(const std::string& ip, const Host& host);
util::Status DelWhiteIP(const std::string& ip, const Host& host);
util::Status AddWhitePort(const std::string& port, const Host& host);
util::Status DelWhitePort(const std::string& port, const Host& host);
util::Status AddBlackIP(const std::string& ip, const Host& host);
util::Status DelBlackIP(const std::string& ip, const Host& host);
util::Status AddServerProxyNet(const std::string& cidr, const Host& host);
util::Status DelServerProxyNet(const std::string& cidr, const Host& host);

// Entry edits of the four list sets by name; "not define set" for others.
// They take no lock.
util::Status AddEntryOfSet(const std::string& setName, const std::string& entry, const Host& host);
util::Status DelEntryOfSet(const std::string& setName, const std::string& entry, const Host& host);

}  // namespace veyra::firewall
