// How many connections a server holds open at once, in all and per client
// address. The global bound protects the process's descriptors; the bound
// per address keeps one client (or one flood source) from taking every slot
// and locking everyone else out.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veyra::web {

class ConnectionBudget {
 public:
  ConnectionBudget(std::size_t total, std::size_t perAddress) : total_(total), perAddress_(perAddress) {}

  // Takes a slot for a connection from `address`; false when the server or
  // that address is at its bound. Thread-safe.
  bool acquire(const std::string& address);
  // Gives back a slot taken by acquire(address). Thread-safe.
  void release(const std::string& address);

  std::size_t open() const;

 private:
  const std::size_t total_;
  const std::size_t perAddress_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  // Only addresses with an open connection: at most `total_` entries.
  std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace veyra::web
