/*
 * Blocks SIGINT and SIGTERM in the calling thread so that a separate thread can collect one of
 * them with sigwait and run a callback.
 */
#include "utils/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace hp::utils {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnStopSignal(std::function<void(int signal)> onStop) {
  // Nothing joins this thread, so the closure owns onStop.
  std::thread([onStop = std::move(onStop)] {
    const sigset_t set = stopSignals();
    int signal = 0;
    sigwait(&set, &signal);
    onStop(signal);
  }).detach();
}

}  // namespace hp::utils
