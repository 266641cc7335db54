// Ids of new accounts, chosen on the server that received the request so
// that every server stores the same row under the same id.
//
// An id is (milliseconds since 1970) * 256 + this server's cluster id. Two
// servers choosing in the same millisecond differ in the low byte (cluster
// ids are the last octet of the servers' tunnel addresses, 1 to 254); one
// server never repeats a millisecond, because each id takes a millisecond
// strictly after the one it took last. The result stays below 2^53 until
// the year 2527, so the console's JavaScript numbers show it exactly, and
// far above the small row numbers the database gave accounts before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veyra::ops {

class AccountIdSource {
 public:
  using Clock = std::function<std::chrono::milliseconds()>;  // since 1970

  // `clusterId` is read at each call: a server's id can change while it runs.
  AccountIdSource(std::function<std::int64_t()> clusterId, Clock clock = {});

  // A fresh id. Thread-safe.
  std::int64_t next();

 private:
  std::function<std::int64_t()> clusterId_;
  Clock clock_;
  std::mutex mu_;
  std::int64_t lastMillis_ = 0;
};

}  // namespace veyra::ops
