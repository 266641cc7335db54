// Packet buffers and the bounded queues they travel through. Buffers come
// from a fixed pool allocated once, so the packet paths never allocate; a
// full pool or queue means the packet is dropped, never that memory grows.
#pragma once

#include <algorithm>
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

// A FIFO of at most `capacity` items. Not thread-safe. Its storage grows
// with use, up to the capacity: a device holds three per peer, and a full
// allocation each (17 KiB) made thousands of idle peers cost most of the
// tunnel process's memory.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}
  bool push(T v) {
    if (size_ == items_.size() && !grow()) return false;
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
  static constexpr std::size_t kFirstAllocation = 8;
  // Doubles the storage (within the capacity), the items in order from 0.
  bool grow() {
    if (items_.size() >= capacity_) return false;
    std::vector<T> next(std::min(capacity_, std::max(kFirstAllocation, items_.size() * 2)));
    for (std::size_t i = 0; i < size_; ++i) next[i] = items_[(head_ + i) % items_.size()];
    items_ = std::move(next);
    head_ = 0;
    return true;
  }

  std::size_t capacity_;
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
