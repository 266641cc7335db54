// The Asio side of Runtime, shared by the few translation units that do
// socket work (rpc.cpp, heartbeat.cpp).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "cluster/detail/barrier.hpp"
#include "cluster/rpc.hpp"
#include "log/logger.hpp"

namespace veyra::cluster {

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : pool(workers), longPool(kLongCallThreads) {
    thread = std::thread([this] { runIo(); });
  }
  ~Impl() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    pool.join();
    longPool.join();
  }
  // The I/O thread's barrier: a handler that throws (out of memory, a
  // callback's bug) loses its own work, and the loop goes on with the rest
  // instead of ending the process.
  void runIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        logs::cluster().println("cluster I/O handler failed:", detail::currentExceptionText());
      }
    }
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool;
  boost::asio::thread_pool longPool;
  std::thread thread;
};

}  // namespace veyra::cluster
