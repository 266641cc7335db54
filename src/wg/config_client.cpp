/*
 * Reads and changes WireGuard devices by name through two backends behind one interface. The
 * kernel client owns a netlink socket, resolves the family id once when opened, and then works
 * strictly by request and reply, numbering its requests from a shared counter. The combined client
 * asks the kernel first and turns to the user-space backend only when the error says the name is
 * not a kernel WireGuard device. Calls use the socket and counter without a lock, so one client
 * must not be used by two threads at once.
 */
#include "wg/config_client.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "wg/netlink.hpp"

namespace veyra::wg {
namespace {

// Replies that do not come within this time mean a wedged kernel path; the
// caller gets an error instead of a hung job.
constexpr int kNetlinkTimeoutSeconds = 5;

// Lets unique_ptr close the socket, so the early returns in open() do not leak it.
struct MnlSocketClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketClose>;

// One generic-netlink socket with the "wireguard" family resolved.
class KernelConfigClient final : public ConfigClient {
 public:
  // The client is built before the family is known because resolving it uses the client's own send
  // and receive. On failure the client, and the socket it owns, are destroyed on return.
  static util::Result<std::unique_ptr<KernelConfigClient>> open() {
    MnlSocket sock(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC));
    if (!sock) return util::fail(util::systemError("netlink socket", errno));
    if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0)
      return util::fail(util::systemError("netlink bind", errno));
    // With this limit a missing reply makes the receive fail with EAGAIN, which receive() passes
    // on as an error.
    timeval tv{kNetlinkTimeoutSeconds, 0};
    ::setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto client = std::make_unique<KernelConfigClient>(std::move(sock));
    auto family = client->resolveFamily();
    if (!family) return util::fail(family.error());
    client->family_ = *family;
    return client;
  }

  explicit KernelConfigClient(MnlSocket sock) : sock_(std::move(sock)) {}

  // A dump can span several datagrams, so the reader is fed until it reports the end; the buffer
  // is reused for each. The requested name is filled in if the replies carried none.
  util::Result<DeviceSnapshot> GetDevice(const std::string& name) override {
    auto request = netlink::buildGetDeviceRequest(family_, nextSeq(), name);
    if (auto st = send(request); !st) return util::fail(st.error());
    netlink::DeviceDumpReader reader(family_);
    std::vector<std::uint8_t> buffer(netlink::kReceiveBufferSize);
    while (true) {
      auto n = receive(buffer);
      if (!n) return util::fail(n.error());
      auto done = reader.feed(std::span(buffer.data(), *n));
      if (!done) return util::fail(done.error());
      if (*done) break;
    }
    DeviceSnapshot device = reader.device();
    if (device.name.empty()) device.name = name;
    return device;
  }

  util::Status SetDevice(const std::string& name, const DeviceConfig& change) override {
    // The builder gets the first free number, and the counter then moves on by one per request.
    // With seq_ at 1 and three requests it is given 2, seq_ becomes 4, and the next call starts at
    // 5. If building fails, the counter stays as it was.
    auto requests = netlink::buildSetDeviceRequests(family_, seq_ + 1, name, change);
    if (!requests) return util::fail(requests.error());
    seq_ += static_cast<std::uint32_t>(requests->size());
    std::vector<std::uint8_t> buffer(netlink::kReceiveBufferSize);
    // Each request is acknowledged before the next goes out, so a failure stops the sequence there
    // and the remaining requests are never sent.
    for (const auto& request : *requests) {
      if (auto st = send(request); !st) return st;
      auto n = receive(buffer);
      if (!n) return util::fail(n.error());
      if (auto st = netlink::parseAck(std::span(buffer.data(), *n)); !st) return st;
    }
    return util::ok();
  }

 private:
  // Increments first, so numbering starts at 1 with the family lookup.
  std::uint32_t nextSeq() { return ++seq_; }

  util::Result<std::uint16_t> resolveFamily() {
    if (auto st = send(netlink::buildGetFamilyRequest(nextSeq())); !st) return util::fail(st.error());
    std::vector<std::uint8_t> buffer(netlink::kReceiveBufferSize);
    auto n = receive(buffer);
    if (!n) return util::fail(n.error());
    return netlink::parseFamilyReply(std::span(buffer.data(), *n));
  }

  util::Status send(const netlink::Bytes& message) {
    if (mnl_socket_sendto(sock_.get(), message.data(), message.size()) < 0)
      return util::fail(util::systemError("netlink send", errno));
    return util::ok();
  }

  // Retries when a signal interrupts the wait. Only the first n bytes of the buffer belong to this
  // reply; callers must cut it to that length because older data may follow.
  util::Result<std::size_t> receive(std::vector<std::uint8_t>& buffer) {
    while (true) {
      ssize_t n = mnl_socket_recvfrom(sock_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail(util::systemError("netlink receive", errno));
      return static_cast<std::size_t>(n);
    }
  }

  MnlSocket sock_;
  std::uint16_t family_ = 0;
  std::uint32_t seq_ = 0;
};

// Kernel devices through netlink, everything else through the socket.
class SystemConfigClient final : public ConfigClient {
 public:
  SystemConfigClient(std::unique_ptr<ConfigClient> kernel, std::unique_ptr<ConfigClient> user)
      : kernel_(std::move(kernel)), user_(std::move(user)) {}

  // Success and other kernel errors, such as a refused permission, are returned as they are.
  // Falling back on those would replace the real cause with the socket backend's error.
  util::Result<DeviceSnapshot> GetDevice(const std::string& name) override {
    if (kernel_) {
      auto device = kernel_->GetDevice(name);
      if (device || !notKernelDevice(device.error())) return device;
    }
    return user_->GetDevice(name);
  }

  // Follows the same rule as GetDevice(), so reads and changes of one name reach the same backend
  // as long as the kernel gives the same kind of answer.
  util::Status SetDevice(const std::string& name, const DeviceConfig& change) override {
    if (kernel_) {
      auto st = kernel_->SetDevice(name, change);
      if (st || !notKernelDevice(st.error())) return st;
    }
    return user_->SetDevice(name, change);
  }

 private:
  // The kernel answers ENODEV for a name it has no link of and EOPNOTSUPP
  // for a link that is not its WireGuard (a TUN device of ours).
  static bool notKernelDevice(const util::Error& e) {
    // An error without a code counts as the kernel's own and does not cause a fallback.
    auto code = e.code();
    return code && (*code == ENODEV || *code == EOPNOTSUPP);
  }

  // Null when the kernel client could not be opened; user_ is called without a check and must be
  // set.
  std::unique_ptr<ConfigClient> kernel_;
  std::unique_ptr<ConfigClient> user_;
};

}  // namespace

util::Result<std::unique_ptr<ConfigClient>> makeKernelConfigClient() {
  auto client = KernelConfigClient::open();
  if (!client) return util::fail(client.error());
  return std::unique_ptr<ConfigClient>(std::move(*client));
}

util::Result<std::unique_ptr<ConfigClient>> openConfigClient(std::string_view socketDir) {
  // Without the kernel family every device is a user-space one.
  auto kernel = makeKernelConfigClient();
  // Whatever made the kernel client fail, its error is dropped here and null selects the socket
  // for all names.
  std::unique_ptr<ConfigClient> kernelClient = kernel ? std::move(*kernel) : nullptr;
  return std::unique_ptr<ConfigClient>(
      std::make_unique<SystemConfigClient>(std::move(kernelClient), makeUapiConfigClient(socketDir)));
}

}  // namespace veyra::wg
