#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "initsys/detail/host_io.hpp"

namespace veyra::initsys::detail {
namespace {

// The handler only writes one byte per signal to this pipe. A handler
// rather than blocked signals with sigwait: threads made before the run
// loop (logging, a worker pool) would keep the signals unblocked and one of
// them would take the default action, ending the process without a stop.
std::atomic<int> signalPipeWrite{-1};

// Room for 3 signals, as the run loop only needs the first; more are
// dropped rather than blocking a handler.
constexpr int kSignalQueue = 3;
std::atomic<int> queued{0};

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  int fd = signalPipeWrite.load();
  if (fd >= 0 && queued.fetch_add(1) < kSignalQueue) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

std::mutex runMu;  // one run loop per process

class SignalCatcher {
 public:
  util::Status install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::systemError("pipe", errno));
    readFd_ = fds[0];
    writeFd_ = fds[1];
    ::fcntl(writeFd_, F_SETFL, O_NONBLOCK);
    queued = 0;
    signalPipeWrite = writeFd_;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    installed_ = true;
    return util::ok();
  }

  // Blocks until the first SIGTERM or SIGINT.
  void wait() {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(readFd_, &b, 1);
      if (n == 1) return;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe broke: nothing more can arrive
    }
  }

  ~SignalCatcher() {
    if (installed_) {
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGINT, &oldInt_, nullptr);
    }
    signalPipeWrite = -1;
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0) ::close(writeFd_);
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

}  // namespace

util::Status runLoop(Runner* runner) {
  if (!runner) return util::fail("no runner to run");
  std::unique_lock lock(runMu, std::try_to_lock);
  if (!lock) return util::fail("the run loop is already running");
  // Caught from before Start, so a signal during start-up is not lost and
  // stops the service as soon as it is up; kept through Stop, so a second
  // signal cannot cut the teardown short.
  SignalCatcher catcher;
  if (auto st = catcher.install(); !st) return st;
  if (auto st = runner->Start(); !st) return st;
  catcher.wait();
  return runner->Stop();
}

}  // namespace veyra::initsys::detail
