#include "cli/repair.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "cluster/repair.hpp"
#include "cluster/rpc.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"

namespace veyra::cli {
namespace {

// The service listens on the cluster port (RPC over TCP) for as long as it
// runs; a port nobody listens on means no service is writing this database.
bool clusterPortHeld() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections the service closed linger in TIME_WAIT on the port; only a
  // listener (a running service) still refuses this bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(cluster::kClusterPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

}  // namespace

util::Status Repair(store::Database& db, store::ConfigRecord<store::cServer>& server, const std::string& sourceIP) {
  if (clusterPortHeld()) return util::fail("服务正在运行，请先停止服务");
  cluster::Runtime runtime(1);
  cluster::ClientCache clients(runtime, cluster::kClusterPort);
  auto st = cluster::repairFrom(clients, sourceIP, db, server);
  if (!st) return st;
  std::cout << "已从 " << sourceIP << " 重建复制数据, 配置日志 " << server.snapshot().ConfigLogNum << "\n";
  return util::ok();
}

}  // namespace veyra::cli
