/*
 * Hands out preallocated packet buffers and passes them to crypto workers through a bounded
 * blocking queue. A packet is owned by its pool throughout; acquiring lends a raw pointer that
 * must come back exactly once. Closing the queue wakes its waiters but leaves queued packets to be
 * popped.
 */
#include "wg/packet.hpp"

namespace veyra::wg {

PacketPool::PacketPool(std::size_t count, std::size_t capacity) {
  // Both vectors get their full size here, so returning packets never reallocates free_.
  all_.reserve(count);
  free_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto p = std::make_unique<Packet>();
    p->storage = std::make_unique<std::uint8_t[]>(capacity);
    p->capacity = capacity;
    free_.push_back(p.get());
    all_.push_back(std::move(p));
  }
}

Packet* PacketPool::acquire() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return nullptr;
  Packet* p = free_.back();
  free_.pop_back();
  p->state.store(Packet::State::Pending, std::memory_order_relaxed);
  p->length = 0;
  return p;
}

void PacketPool::release(Packet* p) {
  if (!p) return;
  // The references go before the lock is taken, because dropping the last one runs a destructor
  // that should not hold up other pool users.
  p->keypair.reset();
  p->peer.reset();
  std::lock_guard lock(mu_);
  free_.push_back(p);
}

std::size_t PacketPool::acquireBatch(std::span<Packet*> out) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    while (n < out.size() && !free_.empty()) {
      out[n++] = free_.back();
      free_.pop_back();
    }
  }
  // Popped packets belong to this caller alone, so resetting them needs no lock.
  for (std::size_t i = 0; i < n; ++i) {
    out[i]->state.store(Packet::State::Pending, std::memory_order_relaxed);
    out[i]->length = 0;
  }
  return n;
}

void PacketPool::releaseBatch(std::span<Packet* const> packets) {
  for (Packet* p : packets) {
    if (!p) continue;
    p->keypair.reset();
    p->peer.reset();
  }
  std::lock_guard lock(mu_);
  for (Packet* p : packets)
    if (p) free_.push_back(p);
}

std::size_t WorkQueue::pushBatch(std::span<Packet* const> packets) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    // A closed queue takes nothing, and the caller keeps ownership of every packet beyond the
    // returned count.
    if (closed_) return 0;
    while (n < packets.size() && ring_.push(packets[n])) ++n;
  }
  // One worker per few packets: waking both for a handful costs more in
  // switches than the second one saves.
  if (n >= 8) cv_.notify_all();
  else if (n > 0) cv_.notify_one();
  return n;
}

bool WorkQueue::push(Packet* p) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ring_.push(p)) return false;
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkQueue::popBatch(std::span<Packet*> out) {
  std::unique_lock lock(mu_);
  // Closing ends the wait but not the draining: with three packets left, a worker still receives
  // them before it sees 0.
  cv_.wait(lock, [&] { return closed_ || !ring_.empty(); });
  std::size_t n = 0;
  while (n < out.size() && !ring_.empty()) out[n++] = ring_.pop();
  return n;
}

void WorkQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void WorkQueue::reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

}  // namespace veyra::wg
