// veyra-client: a small client for people and tests. It knocks, logs in
// and writes the WireGuard configuration it gets, brings the tunnel up with
// wireguard-go, and makes JSON calls to a server through the tunnel.
//
//   veyra-client login --server 203.0.113.5 --user alice --out ~/.veyra --knock
//   veyra-client up --dir ~/.veyra
//   veyra-client call GET /c/assetGroup
//   veyra-client cluster-status
//   veyra-client users --group 0
//   veyra-client reach --user <user id>      (or --asset <asset id>)
//   veyra-client groups
//   veyra-client accounts --group <group id>
//   veyra-client account --id 7
//   veyra-client safe list
//   veyra-client safe account-add --id 3 --username me --password-file pw.txt
//   veyra-client down --dir ~/.veyra
//   veyra-client enroll security.vkey --connector   (then: down --dir /var/lib/veyra-client)
//
// Secrets may come from the environment instead of the command line, which
// keeps them out of the process list: VEYRA_PASSWORD, VEYRA_KNOCK_CODE.
// Neither they nor the private key are ever printed. A password for the
// personal safe comes only from a file or a prompt (standard input when it
// is not a terminal), never from the command line.
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "access_tables.hpp"
#include "cmdline/command_line.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "enrolment.hpp"
#include "envelope.hpp"
#include "firewall/knock_packet.hpp"
#include "http_client.hpp"
#include "provisioning.hpp"
#include "status_table.hpp"
#include "tunnel_control.hpp"
#include "users_table.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace {

using namespace veyra;
using namespace std::chrono_literals;

// Default for both login's --server without a port and knock's --port, so a plain knock opens the
// port that a plain login then connects to.
constexpr std::uint16_t kLoginPort = 51920;
// Default --port of the calls made with CallOptions. It differs from the login port, so a server
// given to login as HOST:PORT does not carry over to these calls.
constexpr std::uint16_t kUserPort = 51922;
// Default --server of the calls. It is a tunnel address, so without --server they need the tunnel
// to be up first.
constexpr char kFirstServerTunnelIP[] = "100.100.100.1";

// Where a call connects. parseEndpoint fills it for login; the other commands build it directly
// from --server and --port, so their --server must be a bare host without ":PORT".
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST" or "HOST:PORT" (IPv4 or a name; an IPv6 address goes without a port).
util::Result<Endpoint> parseEndpoint(const std::string& text, std::uint16_t defaultPort) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return Endpoint{text, defaultPort};
  // Parsed into a type wider than 16 bits so that 65536 is seen as out of range below instead of
  // wrapping to 0 when narrowed.
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The whole tail must be one number from 1 to 65535. "host:" has nothing after the colon,
  // "host:80x" stops before the end, "host:-1" does not parse as unsigned, and "host:0" fails the
  // range test.
  if (first == last || ec != std::errc{} || end != last || port == 0 || port > 65535) {
    return util::fail("bad port in " + util::quoted(text));
  }
  return Endpoint{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// A value from the command line wins; the variable is read only when that value is empty, which
// also covers an option given as "". The result is still empty when the variable is unset, so
// callers test for that themselves.
std::string fromEnvIfEmpty(std::string value, const char* variable) {
  if (value.empty()) {
    if (const char* env = std::getenv(variable)) value = env;
  }
  return value;
}

// Reports on stderr and returns 1, so a command can write "return failWith(...)". Status 1 means
// the command was understood but failed; main uses 2 for wrong usage.
int failWith(const util::Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.message().c_str());
  return 1;
}

// Shared by the knock command and by login. It stops at the first failing step: an empty code,
// building the datagram, or sending it. Callers resolve the code from the environment beforehand,
// so an empty one here means that neither source had it.
util::Status knock(const std::string& server, const std::string& code, const std::string& proto, std::int64_t port,
                   std::uint16_t knockPort) {
  if (code.empty()) return util::fail("no knock code: give it or set VEYRA_KNOCK_CODE");
  auto datagram = firewall::buildKnock(code, proto, port);
  if (!datagram) return util::fail(datagram.error());
  if (auto st = firewall::sendKnock(server, knockPort, *datagram); !st) return st;
  // Progress goes to stderr to keep stdout for results. The cast to long long matches %lld on
  // platforms where std::int64_t is a plain long.
  std::fprintf(stderr, "knock sent to %s:%u for %s %lld\n", server.c_str(), static_cast<unsigned>(knockPort),
               proto.c_str(), static_cast<long long>(port));
  return util::ok();
}

// One JSON call; the envelope's data, or why there is none.
util::Result<codec::Json> call(const Endpoint& at, const std::string& method, const std::string& target,
                               const std::string& body, std::chrono::milliseconds timeout) {
  // The braces fill HttpRequest by position: method, host, port, target, body. Several of these
  // are strings, so swapping two members of that struct would still compile but send a wrong
  // request. An empty body sends no JSON, as the GET calls need.
  auto reply = client::exchange({method, at.host, at.port, target, body}, timeout);
  // A transport or parse failure ends here; a reply that did arrive is judged by envelopeData, so
  // callers handle both kinds of failure through one Result.
  if (!reply) return util::fail(reply.error());
  return client::envelopeData(*reply);
}

// --- knock ------------------------------------------------------------------

struct KnockOptions {
  std::string server, code, proto = "tcp";
  // What to open (port, proto) is separate from where the datagram is sent (knockPort).
  std::int64_t port = kLoginPort;
  std::uint16_t knockPort = firewall::kKnockPort;
};

// Does the same knock as login does, but for a freely chosen protocol and port, and without the
// pause that follows it there.
int runKnock(const KnockOptions& o) {
  if (auto st = knock(o.server, fromEnvIfEmpty(o.code, "VEYRA_KNOCK_CODE"), o.proto, o.port, o.knockPort); !st) {
    return failWith(st.error());
  }
  return 0;
}

// --- login ------------------------------------------------------------------

struct LoginOptions {
  std::string server, user, password, knockCode, out;
  bool knock = false;
  // Only used after a knock; a login without one starts its call at once.
  int knockWaitMs = 300;
  int timeoutSeconds = 10;
};

// Called only after the configuration has been written, so its last line is true when printed. The
// server list comes from the raw reply, the addresses and networks from the provision derived from
// it.
void printLogin(const client::LoginReply& reply, const client::Provision& provision, const std::string& dir) {
  std::printf("logged in as %s\n", reply.UserNickName.c_str());
  std::printf("tunnel address %s, server %s\n", provision.session.Address.c_str(),
              provision.session.ServerTunnelIP.c_str());
  std::printf("servers:\n");
  for (const auto& s : reply.Servers.Infos) {
    std::printf("  %-15s tunnel %-15s endpoint %-21s weight %lld\n", s.ClusterIP.c_str(), s.TunnelIP.c_str(),
                s.AdvertiseAddress.c_str(), static_cast<long long>(s.Weight));
  }
  // Starts at 1 because the first route is not listed as a proxy network. With three routes, the
  // second and third are printed; with one or none, the loop does not run.
  for (std::size_t i = 1; i < provision.session.Routes.size(); ++i) {
    std::printf("proxy network %s\n", provision.session.Routes[i].c_str());
  }
  std::printf("configuration written to %s\n", client::wgConfPath(dir).c_str());
}

// Runs in a fixed order: parse the address, find the password, knock if asked, call, derive the
// provision, write it, print it. Each step returns on failure, so nothing is written unless the
// reply was accepted in full.
int runLogin(const LoginOptions& o) {
  auto at = parseEndpoint(o.server, kLoginPort);
  if (!at) return failWith(at.error());
  const std::string password = fromEnvIfEmpty(o.password, "VEYRA_PASSWORD");
  // Checked before the knock, so a missing password ends the command without sending anything to
  // the server.
  if (password.empty()) return failWith(util::Error("no password: give --password or set VEYRA_PASSWORD"));
  if (o.knock || !o.knockCode.empty()) {
    if (auto st = knock(at->host, fromEnvIfEmpty(o.knockCode, "VEYRA_KNOCK_CODE"), "tcp", at->port,
                        firewall::kKnockPort);
        !st) {
      return failWith(st.error());
    }
    // The server opens the port when it has read the knock; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.knockWaitMs));
  }
  // The password field carries the SM3 digest in hexadecimal, not the password as typed. Changing
  // the digest or its text form would break login against a server that expects this one.
  codec::Json request{{"username", o.user}, {"password", codec::sm3Hex(password)}};
  auto data = call(*at, "POST", "/c/login", request.dump(), std::chrono::seconds(o.timeoutSeconds));
  if (!data) return failWith(util::Error::wrap("login: " + data.error().message(), data.error()));

  client::LoginReply reply;
  if (auto st = codec::fromJson(*data, reply); !st) {
    return failWith(util::Error("login reply: " + st.error().message()));
  }
  // Only the host part is passed on, since the port in --server belongs to the login route and not
  // to the tunnel.
  auto provision = client::provisionFromLogin(reply, at->host);
  if (!provision) return failWith(util::Error("login reply: " + provision.error().message()));
  if (auto st = client::writeProvision(o.out, *provision); !st) return failWith(st.error());
  printLogin(reply, *provision, o.out);
  return 0;
}

// --- up / down --------------------------------------------------------------

struct TunnelOptions {
  std::string dir;
  std::string ifname = client::kDefaultInterface;
};

// Works from the files that login or enroll left in the directory, so one of them must have run
// with the same --dir first.
int runUp(const TunnelOptions& o) {
  if (auto st = client::tunnelUp(util::systemProcessRunner(), o.dir, o.ifname); !st) return failWith(st.error());
  std::printf("%s is up\n", o.ifname.c_str());
  return 0;
}

// Takes the same directory and interface name as up. A tunnel started with another --ifname or
// --dir needs those values here too.
int runDown(const TunnelOptions& o) {
  if (auto st = client::tunnelDown(util::systemProcessRunner(), o.dir, o.ifname); !st) return failWith(st.error());
  std::printf("%s is down\n", o.ifname.c_str());
  return 0;
}

// --- enroll -------------------------------------------------------------------

struct EnrollOptions {
  std::string keyFile;
  std::string dir = "/var/lib/veyra-client";
  std::string ifname = client::kDefaultInterface;
  bool connector = false;
};

// Everything is read and checked before the first change on the host, so
// a bad key file leaves no file, interface or rule behind.
int runEnroll(const EnrollOptions& o) {
  // The first of two checks without side effects: reading the file, then deriving the provision
  // from it. Keep both ahead of writeProvision, or a bad key file could leave traces on the host.
  auto file = client::readKeyFile(o.keyFile);
  if (!file) return failWith(file.error());
  auto provision = client::provisionFromKeyFile(*file);
  if (!provision) return failWith(util::Error("key file " + o.keyFile + ": " + provision.error().message()));
  auto& runner = util::systemProcessRunner();
  // Must come before tunnelUp, which is given the same directory to bring the tunnel up from.
  if (auto st = client::writeProvision(o.dir, *provision); !st) return failWith(st.error());
  if (auto st = client::tunnelUp(runner, o.dir, o.ifname); !st) return failWith(st.error());
  if (o.connector) {
    // A connector that cannot forward is not left half working: the tunnel is taken down again.
    // The result of that is dropped on purpose, so the user sees the error that caused it. The
    // written configuration stays in the directory.
    if (auto st = client::enableConnectorForwarding(runner, o.ifname); !st) {
      (void)client::tunnelDown(runner, o.dir, o.ifname);
      return failWith(st.error());
    }
  }
  std::printf("%s is up as %s%s\n", o.ifname.c_str(), file->TunnelAddr.c_str(),
              o.connector ? ", forwarding for its networks" : "");
  return 0;
}

// --- call / cluster-status ---------------------------------------------------

struct CallOptions {
  std::string server = kFirstServerTunnelIP;
  std::uint16_t port = kUserPort;
  std::string method, path, data;
  int timeoutSeconds = 20;  // replicated changes wait up to 15 s for the cluster
};

// Sends any method and path the user names and prints the data as indented JSON, without a table.
int runCall(const CallOptions& o) {
  // Catches a typing mistake in --data before anything is sent. The parsed value is used only for
  // this check; the request carries the text exactly as given. Empty data skips the check and
  // sends no body.
  if (!o.data.empty()) {
    auto parsed = codec::parseJson(o.data);
    if (!parsed) return failWith(util::Error("--data is not JSON: " + parsed.error().message()));
  }
  std::string method = o.method;
  // Lets the user type "get" for "GET". The cast to unsigned char is needed because std::toupper
  // is undefined for negative values, which a plain char may hold.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto data = call({o.server, o.port}, method, o.path, o.data, std::chrono::seconds(o.timeoutSeconds));
  if (!data) return failWith(data.error());
  std::printf("%s\n", data->dump(2).c_str());
  return 0;
}

// Reads the whole list before printing, so one entry that does not convert fails the command
// instead of giving a table with servers left out.
int runClusterStatus(const CallOptions& o) {
  auto data = call({o.server, o.port}, "GET", "/cluster/status", "", std::chrono::seconds(o.timeoutSeconds));
  if (!data) return failWith(data.error());
  if (!data->is_array()) return failWith(util::Error("cluster status: data is not a list"));
  // Sized up front so that each entry is converted in place at its own index. An empty list gives
  // an empty vector and still prints a table.
  std::vector<cluster::ServerStatus> servers(data->size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (auto st = codec::fromJson((*data)[i], servers[i]); !st) {
      return failWith(util::Error("cluster status: " + st.error().message()));
    }
  }
  std::fputs(client::statusTable(std::move(servers)).c_str(), stdout);
  return 0;
}

int runUsers(const CallOptions& o, const std::string& group) {
  // The group id goes out as a JSON string, so the default gives {"id":"0"}. The ids of the
  // personal safe are integers and go out as numbers, such as {"id":3}.
  codec::Json request{{"id", group}};
  auto data = call({o.server, o.port}, "POST", "/user", request.dump(), std::chrono::seconds(o.timeoutSeconds));
  if (!data) return failWith(data.error());
  auto table = client::usersTable(*data);
  if (!table) return failWith(table.error());
  std::fputs(table->c_str(), stdout);
  return 0;
}

// --- what the user may reach, the personal safe -------------------------------

// Query value with every byte but unreserved ones percent-encoded.
std::string queryValue(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both table indexes between 0 and 15 for bytes above 127. Take "/",
  // which is 0x2F: the high half is 2, the low half 15, giving "%2F". A "&" becomes "%26" and so
  // cannot start another parameter.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One call whose data is printed by `show` (a table), or "done" for a
// change without data.
int runTableCall(const CallOptions& o, const std::string& method, const std::string& target, const codec::Json& body,
                 util::Result<std::string> (*show)(const codec::Json&)) {
  // A null JSON body means no body at all, which is how the GET callers pass nullptr. Without this
  // test, dump would send the text "null".
  auto data = call({o.server, o.port}, method, target, body.is_null() ? "" : body.dump(),
                   std::chrono::seconds(o.timeoutSeconds));
  if (!data) return failWith(data.error());
  // A null show pointer marks a change such as add or delete. By now the call has succeeded, so
  // any data in the reply is ignored.
  if (!show) {
    std::printf("done\n");
    return 0;
  }
  // The table function may still reject data of an unexpected shape; nothing has been printed at
  // that point.
  auto table = show(*data);
  if (!table) return failWith(table.error());
  std::fputs(table->c_str(), stdout);
  return 0;
}

// Shared by the safe subcommands and by account. Each command binds only the members it needs, and
// the others keep their defaults.
struct SafeOptions {
  std::int64_t id = 0;
  std::string name, address, username, passwordFile, webHost;
};

// Has the signature runTableCall expects of a table function. It accepts a single account or a
// list by wrapping the single one in an array, so one loop serves both.
util::Result<std::string> credentialsText(const codec::Json& data) {
  const codec::Json list = data.is_array() ? data : codec::Json::array({data});
  std::string out;
  for (const auto& a : list) {
    if (!a.is_object()) return util::fail("account: an entry is not an object");
    // The address line is optional and left out when absent, whereas a missing user name or
    // password prints as an empty value.
    if (auto addr = a.find("address"); addr != a.end() && addr->is_string()) {
      out += "address:  " + addr->get<std::string>() + "\n";
    }
    out += "username: " + a.value("username", std::string()) + "\n";
    out += "password: " + a.value("password", std::string()) + "\n";
  }
  // Each object adds at least its user name and password lines, so the text is empty only when the
  // list had no entries.
  if (out.empty()) out = "no account\n";
  return out;
}

// Has its own function because the password must be read before the request can be built. The
// prompt names the account, and a failed read sends nothing. Unlike in runLogin, the password goes
// into the body as read, not as a digest.
int runSafeAccountAdd(const CallOptions& o, const SafeOptions& s) {
  auto password = client::readSecret(s.passwordFile, "password for " + s.username + ": ", "password");
  if (!password) return failWith(password.error());
  codec::Json body{{"id", s.id}, {"username", s.username}, {"password", *password}};
  return runTableCall(o, "POST", "/u/account/add", body, nullptr);
}

// The conventional exit status of a command-line usage error.
constexpr int kUsageError = 2;

}  // namespace

// Declares the commands and binds their options to local variables, parses once, then runs the one
// command that was given. The variables are filled during parse, so they must be declared before
// it, outlive it, and not be read for user input earlier.
int main(int argc, char** argv) {
  cmdline::Program program("Knocks, logs in, brings up the tunnel and calls a veyra server", "veyra-client");
  // The dispatch at the end relies on this: exactly one command is parsed, so the order of the
  // tests there does not matter and the last command needs no test.
  program.requireOneSubcommand();

  KnockOptions k;
  auto knockCmd = program.subcommand("knock", "send one knock datagram");
  knockCmd.option("--server", k.server, "server address or name").required();
  knockCmd.option("--code", k.code, "knock security code (default: $VEYRA_KNOCK_CODE)");
  knockCmd.option("--proto", k.proto, "protocol to open: tcp or udp").showDefault();
  knockCmd.option("--port", k.port, "port to open").showDefault();
  knockCmd.option("--knock-port", k.knockPort, "server's knock port").showDefault();

  LoginOptions l;
  auto loginCmd = program.subcommand("login", "log in and write the WireGuard configuration");
  loginCmd.option("--server", l.server, "server address[:port] of the login server").required();
  loginCmd.option("--user", l.user, "user name").required();
  loginCmd.option("--password", l.password, "password (default: $VEYRA_PASSWORD)");
  loginCmd.flag("--knock", l.knock, "knock first for the login port (code from $VEYRA_KNOCK_CODE)");
  loginCmd.option("--knock-code", l.knockCode, "knock first, with this code");
  loginCmd.option("--knock-wait-ms", l.knockWaitMs, "pause after the knock").showDefault();
  loginCmd.option("--timeout", l.timeoutSeconds, "seconds for the login call").showDefault();
  loginCmd.option("--out", l.out, "directory for wg.conf and session.json").required();

  TunnelOptions up, down;
  auto upCmd = program.subcommand("up", "start wireguard-go and configure it from a login");
  upCmd.option("--dir", up.dir, "directory written by login").required();
  upCmd.option("--ifname", up.ifname, "interface name").showDefault();
  auto downCmd = program.subcommand("down", "end the wireguard-go started by up");
  downCmd.option("--dir", down.dir, "directory written by login").required();
  downCmd.option("--ifname", down.ifname, "interface name").showDefault();

  EnrollOptions e;
  auto enrollCmd = program.subcommand("enroll", "join the secure network with a key file (connector or mesh asset)");
  enrollCmd.option("keyfile", e.keyFile, "the key file downloaded from the console (security.vkey)").required();
  enrollCmd.option("--dir", e.dir, "directory for wg.conf and session.json").showDefault();
  enrollCmd.option("--ifname", e.ifname, "interface name").showDefault();
  enrollCmd.flag("--connector", e.connector, "forward and masquerade between the tunnel and this host's networks");

  // Separate objects for call and cluster-status, since only call also has a method, a path and
  // data.
  CallOptions c, s;
  auto callCmd = program.subcommand("call", "make one JSON call and print the reply's data");
  callCmd.option("--server", c.server, "server address (its tunnel address)").showDefault();
  callCmd.option("--port", c.port, "port").showDefault();
  callCmd.option("--data", c.data, "JSON body");
  callCmd.option("--timeout", c.timeoutSeconds, "seconds for the call").showDefault();
  callCmd.option("method", c.method, "GET or POST").required();
  callCmd.option("path", c.path, "route path and query, /cluster/status").required();
  auto statusCmd = program.subcommand("cluster-status", "print the cluster's servers as a table");
  statusCmd.option("--server", s.server, "server address (its tunnel address)").showDefault();
  statusCmd.option("--port", s.port, "port").showDefault();
  statusCmd.option("--timeout", s.timeoutSeconds, "seconds for the call").showDefault();

  CallOptions u;
  std::string group = "0";
  auto usersCmd = program.subcommand("users", "print the users of a group (all users by default) as a table");
  usersCmd.option("--server", u.server, "server address (its tunnel address)").showDefault();
  usersCmd.option("--port", u.port, "port").showDefault();
  usersCmd.option("--group", group, "user group id; 0 for every user").showDefault();
  usersCmd.option("--timeout", u.timeoutSeconds, "seconds for the call").showDefault();

  CallOptions a;
  // Adds the three connection options to a command and hands it back, so declarations can be
  // wrapped in it. All these commands write to the same object, which works because only one of
  // them runs. The capture is by reference so that parse fills the object read below.
  auto connection = [&a](cmdline::Command cmd) {
    cmd.option("--server", a.server, "server address (its tunnel address)").showDefault();
    cmd.option("--port", a.port, "port").showDefault();
    cmd.option("--timeout", a.timeoutSeconds, "seconds for the call").showDefault();
    return cmd;
  };
  SafeOptions so;
  std::string accountsGroup;
  auto groupsCmd = connection(program.subcommand("groups", "print the asset groups your rules grant as a tree"));
  auto accountsCmd = connection(program.subcommand("accounts", "print the granted accounts of one asset group"));
  accountsCmd.option("--group", accountsGroup, "asset group id (see groups)").required();
  auto accountCmd = connection(program.subcommand("account", "print the credentials of a granted account"));
  // Not required, because --web-host can be used instead. With only that given, the id stays 0 and
  // is still sent.
  accountCmd.option("--id", so.id, "account id (see accounts)");
  accountCmd.option("--web-host", so.webHost, "or the web address of the asset");

  std::string reachUser, reachAsset;
  auto reachCmd = connection(program.subcommand(
      "reach", "print what a user reaches, or who reaches an asset, and through which rules (administrators)"));
  reachCmd.option("--user", reachUser, "user id: the assets and accounts the user reaches");
  reachCmd.option("--asset", reachAsset, "asset id: the users who reach it");

  auto safeCmd = program.subcommand("safe", "your personal safe: web addresses and their accounts");
  // Makes a bare "safe" a usage error; otherwise it would pass parse and match none of the tests
  // for its subcommands.
  safeCmd.requireOneSubcommand();
  auto safeList = connection(safeCmd.subcommand("list", "print your personal assets"));
  auto safeAdd = connection(safeCmd.subcommand("add", "add a personal asset"));
  safeAdd.option("--name", so.name, "name").required();
  safeAdd.option("--address", so.address, "web address").required();
  auto safeUpdate = connection(safeCmd.subcommand("update", "rename or re-address a personal asset"));
  safeUpdate.option("--id", so.id, "personal asset id").required();
  safeUpdate.option("--name", so.name, "name");
  safeUpdate.option("--address", so.address, "web address");
  auto safeDel = connection(safeCmd.subcommand("del", "delete a personal asset"));
  safeDel.option("--id", so.id, "personal asset id").required();
  auto accountAdd = connection(safeCmd.subcommand(
      "account-add", "add an account; the password is read from --password-file or a prompt"));
  auto accountGet = connection(safeCmd.subcommand("account-get", "print an account's credentials"));
  auto accountDel = connection(safeCmd.subcommand("account-del", "delete every account of that user name"));
  // The three commands identify an account the same way, by asset id and user name. Each is copied
  // into the loop, which relies on Command being a handle: options added to the copy must reach
  // the command tested with parsed() later.
  for (cmdline::Command cmd : {accountAdd, accountGet, accountDel}) {
    cmd.option("--id", so.id, "personal asset id").required();
    cmd.option("--username", so.username, "account user name").required();
  }
  accountAdd.option("--password-file", so.passwordFile, "file whose first line is the password");

  // A value here means the program should end now; no value means parsing succeeded and the
  // dispatch below may read the options.
  if (auto status = program.parse(argc, argv)) {
    // Help asked for is a success; any other parse error is a usage error,
    // whatever internal number the parser gives it.
    return *status == 0 ? 0 : kUsageError;
  }

  if (reachCmd.parsed()) {
    // True when both are empty or both are set, so exactly one must be given. The parser does not
    // check this, hence the usage status returned here.
    if (reachUser.empty() == reachAsset.empty()) {
      std::fprintf(stderr, "Error: give one of --user and --asset\n");
      return kUsageError;
    }
    if (!reachUser.empty()) return runTableCall(a, "POST", "/user/reach", {{"id", reachUser}}, client::userReachTable);
    return runTableCall(a, "POST", "/asset/reach", {{"id", reachAsset}}, client::assetReachTable);
  }
  if (groupsCmd.parsed()) return runTableCall(a, "GET", "/c/assetGroup", nullptr, client::groupsTable);
  if (accountsCmd.parsed()) {
    return runTableCall(a, "GET", "/c/accounts?groupId=" + queryValue(accountsGroup), nullptr, client::accountsTable);
  }
  if (accountCmd.parsed()) {
    // For id 0 and web host "a/b" the target is "/c/account?accountId=0&webHost=a%2Fb". The number
    // needs no encoding; the host comes from the user and does.
    std::string target = "/c/account?accountId=" + std::to_string(so.id);
    if (!so.webHost.empty()) target += "&webHost=" + queryValue(so.webHost);
    return runTableCall(a, "GET", target, nullptr, credentialsText);
  }
  if (safeList.parsed()) return runTableCall(a, "GET", "/u/assets", nullptr, client::safeTable);
  if (safeAdd.parsed()) {
    // The nested braces build a JSON object from name and value pairs. The final nullptr is the
    // table function, so success prints "done".
    return runTableCall(a, "POST", "/u/asset/add", {{"name", so.name}, {"address", so.address}}, nullptr);
  }
  if (safeUpdate.parsed()) {
    return runTableCall(a, "POST", "/u/asset/update", {{"id", so.id}, {"name", so.name}, {"address", so.address}},
                        nullptr);
  }
  if (safeDel.parsed()) return runTableCall(a, "POST", "/u/asset/del", {{"id", so.id}}, nullptr);
  if (accountAdd.parsed()) return runSafeAccountAdd(a, so);
  if (accountGet.parsed()) {
    // The user name may hold spaces or "&", so it is encoded in the query. The delete below sends
    // it in a JSON body, where dump does the escaping.
    return runTableCall(a, "GET", "/u/account?id=" + std::to_string(so.id) + "&username=" + queryValue(so.username),
                        nullptr, credentialsText);
  }
  if (accountDel.parsed()) {
    return runTableCall(a, "POST", "/u/account/del", {{"id", so.id}, {"username", so.username}}, nullptr);
  }

  if (knockCmd.parsed()) return runKnock(k);
  if (loginCmd.parsed()) return runLogin(l);
  if (upCmd.parsed()) return runUp(up);
  if (downCmd.parsed()) return runDown(down);
  if (enrollCmd.parsed()) return runEnroll(e);
  if (callCmd.parsed()) return runCall(c);
  if (usersCmd.parsed()) return runUsers(u, group);
  // Reached only for cluster-status, the one command not tested above. A new command needs its own
  // test before this line, or it would run as a status call.
  return runClusterStatus(s);
}
