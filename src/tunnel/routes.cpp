/*
 * Reads the IPv4 routing table by running ip and parsing its text, and adds or deletes routes
 * through the same tool. ListRouteEntry feeds the command's output to parseRouteList, which turns
 * lines into RouteEntry values; GetDefaultIP walks that list for default routes and asks the
 * system for the addresses of their interfaces. A RouteEntry hands its own fields back to ip
 * through Add or Del. Commands run through the ProcessRunner the caller supplies, and nothing is
 * cached between calls.
 */
#include "tunnel/routes.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include "util/text.hpp"

namespace veyra::tunnel {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    auto end = line.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// "default", "10.1.0.0/16", or the abbreviated "10.1" (= 10.1.0.0/32).
std::optional<util::IpNet> parseDestination(std::string_view text) {
  if (text == "default") text = "0.0.0.0/0";
  auto slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "32" : text.substr(slash + 1);
  std::string padded(address);
  auto parts = std::count(padded.begin(), padded.end(), '.') + 1;
  for (; parts < 4; ++parts) padded += ".0";
  auto net = util::IpNet::parseCidr(padded + "/" + std::string(prefix));
  if (!net) return std::nullopt;
  return *net;
}

struct IfaddrsFree {
  void operator()(ifaddrs* a) const { freeifaddrs(a); }
};

// The IPv4 and IPv6 addresses of the named interface, in the kernel's order.
util::Result<std::vector<util::IpAddr>> interfaceAddresses(const std::string& name) {
  // Checked first so that an unknown name is an error; getifaddrs alone would just give an empty
  // list, the same as for an interface without addresses.
  if (if_nametoindex(name.c_str()) == 0) {
    return util::fail(util::systemError("interface " + name, errno));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::fail(util::systemError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, IfaddrsFree> guard(list);
  std::vector<util::IpAddr> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name || name != a->ifa_name) continue;
    if (auto address = util::IpAddr::fromSockaddr(a->ifa_addr)) out.push_back(*address);
  }
  return out;
}

}  // namespace

util::Result<std::vector<RouteEntry>> parseRouteList(std::string_view output) {
  std::string text(util::trim(output));
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified += text[i];
  }

  std::vector<RouteEntry> routes;
  std::size_t start = 0;
  // Empty text still makes one pass, finds an empty line and gives an empty list; start then
  // exceeds the size and ends the loop.
  while (start <= unified.size()) {
    auto end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    std::string_view line(unified.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;

    auto fields = splitFields(line);
    if (fields.size() < 3) {
      return util::fail("解析路由信息错误，信息不足3列:" + util::bracketList(fields));
    }
    auto dst = parseDestination(fields[0]);
    // A first word that does not parse as a destination, such as the route type "unreachable",
    // drops this line and not the whole list.
    if (!dst) continue;
    RouteEntry route;
    route.Dst = *dst;
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
      const auto& word = fields[i];
      const auto& value = fields[i + 1];
      if (word == "dev") route.Interface = value;
      else if (word == "via") route.GateWay = value;
      else if (word == "proto") route.Proto = value;
      else if (word == "metric") route.Metric = value;
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

util::Result<std::vector<RouteEntry>> ListRouteEntry(util::ProcessRunner& runner) {
  auto output = util::runChecked(runner, {"ip", "-4", "route", "list"});
  if (!output) return util::failWrap("列举路由错误：", output.error());
  return parseRouteList(*output);
}

util::Result<std::string> GetDefaultIP(util::ProcessRunner& runner) {
  auto routes = ListRouteEntry(runner);
  if (!routes) return util::fail(routes.error());
  for (const auto& route : *routes) {
    // A default route whose interface has no suitable address falls through to the next one; a
    // failure to read an interface's addresses ends the search.
    if (route.Dst.toText() != "0.0.0.0/0") continue;
    auto addresses = interfaceAddresses(route.Interface);
    if (!addresses) return util::fail(addresses.error());
    for (const auto& address : *addresses) {
      if (!address.isLoopback() && address.isV4()) return address.toText();
    }
  }
  return util::fail("ip not found");
}

}  // namespace veyra::tunnel

namespace veyra::tunnel {
namespace {

// The route commands report only how ip ended, not what it printed.
util::Status runRouteCommand(util::ProcessRunner& runner, const std::vector<std::string>& argv) {
  auto result = runner.run(argv);
  if (!result) return util::fail(result.error());
  if (result->exitStatus != 0)
    return util::fail("exit status " + std::to_string(result->exitStatus), result->exitStatus);
  return util::ok();
}

}  // namespace

util::Status RouteEntry::Add(util::ProcessRunner& runner) const {
  if (Dst.IP.empty() || Interface.empty()) return util::fail("路由条目内容不足");
  return runRouteCommand(runner, {"ip", "-4", "route", "add", Dst.toText(), "dev", Interface});
}

util::Status RouteEntry::Del(util::ProcessRunner& runner) const {
  if (Dst.IP.empty()) return util::fail("路由条目内容不足");
  // Interface may be empty here: the destination alone is passed, so ip picks the route to delete
  // without regard to its device.
  return runRouteCommand(runner, {"ip", "-4", "route", "del", Dst.toText()});
}

}  // namespace veyra::tunnel
