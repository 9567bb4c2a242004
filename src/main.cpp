#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "log/logger.hpp"
#include "servers/micros/common/runner.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"

namespace {

constexpr const char* kServiceName = "highly_profitable";
constexpr std::chrono::seconds kDrainLimit{30};

// SIGTERM and SIGINT are taken by one thread that stops serving; every other
// thread runs with them blocked.
void stopOnSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    hp::log::Release("signal %d: stopping", sig);
    hp::micros_common::StopService();
  }).detach();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // a closed peer is an error value, not the end of the process
  stopOnSignals();
  hp::config::Run(kServiceName);
  auto receiver = hp::highly_profitable::handler::GetInstance();
  auto ownership = hp::highly_profitable::handler::NewOwnership();
  hp::micros_common::RunService(kServiceName, hp::highly_profitable::handler::NewSharedService(receiver, ownership),
                                ownership);
  // Record writes, grants and notifications already started still go out.
  if (!hp::highly_profitable::getManager()->Drain(kDrainLimit)) {
    hp::log::Error("stopping with background work still pending after %d seconds", kDrainLimit.count());
  }
  return 0;
}
