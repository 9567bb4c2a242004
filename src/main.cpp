#include <signal.h>

#include <chrono>

#include "log/logger.hpp"
#include "servers/micros/common/runner.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"
#include "servers/monitor/monitor.hpp"
#include "utils/stop_signals.hpp"

namespace {

constexpr const char* kServiceName = "highly_profitable";
constexpr std::chrono::seconds kDrainLimit{30};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);  // a closed peer is an error value, not the end of the process
  // Every thread started from here on leaves SIGTERM and SIGINT to the one that stops serving.
  hp::utils::BlockStopSignals();
  hp::utils::OnStopSignal([](int signal) {
    hp::log::Release("signal %d: stopping", signal);
    hp::micros_common::StopService();
  });
  hp::config::Run(kServiceName);
  auto receiver = hp::highly_profitable::handler::GetInstance();
  hp::monitor::AddJSONPage("/debug/grants", [] { return hp::highly_profitable::getManager()->grantsPage(); });
  auto ownership = hp::highly_profitable::handler::NewOwnership();
  hp::micros_common::RunService(kServiceName, hp::highly_profitable::handler::NewSharedService(receiver, ownership),
                                ownership);
  // Record writes already started still go out, and the grants and
  // notifications out are answered; those waiting for a retry stay in the
  // grant journal for the next start.
  const auto& manager = hp::highly_profitable::getManager();
  if (!manager->Drain(kDrainLimit)) {
    hp::log::Error("stopping with background work still pending after %d seconds", kDrainLimit.count());
    manager->logUnresolved();
  }
  return 0;
}
