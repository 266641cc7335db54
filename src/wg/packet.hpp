// Packet buffers and the bounded queues they travel through. Buffers come
// from a fixed pool allocated once, so the packet paths never allocate; a
// full pool or queue means the packet is dropped, never that memory grows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wg/device_config.hpp"

namespace veyra::wg {

class Keypair;
class Peer;

struct Packet {
  enum class State : int { Pending, Ready, Dropped };
  enum class Direction : int { Outgoing, Incoming };

  // Room for the transport header in front of an outgoing payload.
  static constexpr std::size_t kHeadroom = 16;

  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity = 0;
  // Outgoing: payload at kHeadroom, `length` payload bytes; after
  // encryption the datagram starts at 0 with `length` bytes.
  // Incoming: the datagram at 0, `length` bytes; after decryption the
  // plaintext starts at 16 with `length` bytes.
  std::size_t length = 0;
  Direction direction = Direction::Outgoing;
  std::atomic<State> state{State::Pending};
  std::uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  UdpEndpoint from;

  std::span<std::uint8_t> buffer() { return {storage.get(), capacity}; }
};

// A fixed set of packets. Thread-safe.
class PacketPool {
 public:
  PacketPool(std::size_t count, std::size_t capacity);
  // nullptr when all are in use.
  Packet* acquire();
  void release(Packet* p);
  // Up to out.size() packets under one lock; returns how many.
  std::size_t acquireBatch(std::span<Packet*> out);
  void releaseBatch(std::span<Packet* const> packets);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Packet>> all_;
  std::vector<Packet*> free_;
};

// A fixed-capacity FIFO. Not thread-safe.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : items_(capacity) {}
  bool push(T v) {
    if (size_ == items_.size()) return false;
    items_[(head_ + size_) % items_.size()] = v;
    ++size_;
    return true;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  T pop() {
    T v = items_[head_];
    head_ = (head_ + 1) % items_.size();
    --size_;
    return v;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0, size_ = 0;
};

// The queue in front of the crypto workers. Thread-safe; pop blocks.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t capacity) : ring_(capacity) {}
  bool push(Packet* p);
  // Pushes a prefix of `packets` under one lock with one wake-up; returns
  // its length (less than all when the queue is full or closed).
  std::size_t pushBatch(std::span<Packet* const> packets);
  // Up to out.size() packets; 0 once closed and empty.
  std::size_t popBatch(std::span<Packet*> out);
  void close();
  void reopen();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Ring<Packet*> ring_;
  bool closed_ = false;
};

}  // namespace veyra::wg
