// The Asio side of Runtime, shared by the few translation units that do
// socket work (rpc.cpp, heartbeat.cpp).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "cluster/rpc.hpp"

namespace veyra::cluster {

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : pool(workers) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    pool.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool pool;
  std::thread thread;
};

}  // namespace veyra::cluster
