// In-process cluster servers for the tests: each has its own database in a
// temporary directory, its own server record, method table, clients and
// RPC server, all on 127.0.0.x with one shared port.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cluster/membership.hpp"
#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"

namespace veyra::cluster::testing {

// A method with nothing in and nothing out: a call that only shows the
// path to a server works.
inline const TransferMethod<NilStruct, NilStruct> kHello{"HelloHandle"};

struct TestServer {
  TestServer(Runtime& runtime, const std::filesystem::path& dir, std::int64_t id, std::string ip,
             std::uint16_t port, OnlineServersFn online, RpcServerOptions options = {})
      : record(store::kServerConfigKey, store::cServer{}), clients(runtime, port) {
    std::filesystem::create_directories(dir);
    std::string path = (dir / "veyra.db").string();
    std::ofstream(path).close();
    auto opened = store::Database::open(path);
    EXPECT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    auto st = db->execScript(util::Context::background(), store::schemaScript());
    EXPECT_TRUE(st) << st.error().message();
    record.modify([&](store::cServer& c) {
      c.ClusterId = id;
      c.ClusterIP = ip;
      c.Uuid = "uuid-" + std::to_string(id);
    });
    replicator = std::make_unique<Replicator>(Replicator::Deps{clients, services, *db, record, std::move(online)});
    services.addPostCall(replicator->hook());
    replicator->registerMethods(services);
    server = std::make_unique<RpcServer>(runtime, services, record, ip, port, options);
  }

  std::int64_t configLogNum() const { return record.snapshot().ConfigLogNum; }

  // (id, method) of every configuration-log row in order.
  std::vector<std::pair<std::int64_t, std::string>> logRows() const {
    std::vector<std::pair<std::int64_t, std::string>> out;
    auto rows = db->query(util::Context::background(), "SELECT id, method FROM config_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : *rows) out.emplace_back(std::get<std::int64_t>(r[0]), store::sqlText(r[1]));
    return out;
  }

  // (id, method, digest) of every row in order.
  std::vector<std::tuple<std::int64_t, std::string, std::string>> logChain() const {
    std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
    auto rows = db->query(util::Context::background(), "SELECT id, method, digest FROM config_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& r : *rows) out.emplace_back(std::get<std::int64_t>(r[0]), store::sqlText(r[1]), store::sqlText(r[2]));
    return out;
  }

  std::unique_ptr<store::Database> db;
  store::ConfigRecord<store::cServer> record;
  Services services;
  ClientCache clients;
  std::unique_ptr<Replicator> replicator;
  std::unique_ptr<RpcServer> server;
};

// A temporary directory and a free TCP port on the loopback addresses.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "veyra-cluster-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    port_ = freePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    servers_.clear();
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  static std::string ipOf(int n) { return "127.0.0." + std::to_string(n); }

  // `count` servers 127.0.0.1.. with ids 1.., each listing all of them in
  // its registry; `online` gives the fan-out list of every server.
  void makeServers(int count, OnlineServersFn online, RpcServerOptions options = {}) {
    std::vector<store::RegistryServerInfo> registry;
    for (int k = 1; k <= count; ++k) registry.push_back({k, ipOf(k)});
    for (int k = 1; k <= count; ++k) {
      auto s = std::make_unique<TestServer>(*runtime_, root_ / ("s" + std::to_string(k)), k, ipOf(k), port_, online,
                                            options);
      s->record.modify([&](store::cServer& c) { c.RegistryServers = registry; });
      servers_.push_back(std::move(s));
    }
  }

  void startServers() {
    for (auto& s : servers_) {
      auto st = s->server->start();
      ASSERT_TRUE(st) << st.error().message();
    }
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(8);
  std::vector<std::unique_ptr<TestServer>> servers_;
};

// A status as the heartbeat cache would hold it.
inline ServerStatus statusOf(std::int64_t id, bool active = true) {
  ServerStatus s;
  s.Online = true;
  s.Active = active;
  s.ClusterId = id;
  s.ClusterIP = "127.0.0." + std::to_string(id);
  s.Uuid = "uuid-" + std::to_string(id);
  return s;
}

// A blocking TCP client from a chosen loopback source address.
class RawConn {
 public:
  RawConn(const std::string& from, const std::string& to, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Bytes read until `n` arrived, the peer closed or reset (returns
  // fewer) or 5 s passed.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        // A close with our bytes still unread arrives as a reset.
        closedByPeer_ = got == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  bool closedByPeer() const { return closedByPeer_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

}  // namespace veyra::cluster::testing
