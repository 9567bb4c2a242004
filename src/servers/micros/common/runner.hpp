#pragma once
// The service runner: picks a port, registers the service in the registry,
// starts the monitor endpoint and serves RPC until the server stops.
#include <string>

#include <memory>

#include "rpc/service.hpp"
#include "servers/micros/common/ownership.hpp"

namespace hp::micros_common {

// The monitor endpoint listens on the RPC port plus this.
constexpr int port_monitor_delta = 1000;

// Serves `service` under `name`; returns when serving ends or when the
// registry plugin cannot start (then nothing is served). With `ownership`
// (whose gate `service` carries), the instances of `name` share the users:
// the members are followed from the registry once the node record is written.
void RunService(const std::string& name, rpc::Service service, std::shared_ptr<Ownership> ownership = nullptr);
// Stops RunService from another thread, at any moment of its start-up or
// while it serves: no new connections, running operations finish, the node
// record and the agent registration are removed. Harmless when nothing runs;
// a RunService that starts afterwards returns at once. While it serves with
// ownership, the node record goes first and the users are handed over to the
// other instances before serving stops.
void StopService();

// The service id: "<name>_<ip>_<port>", set by RunService before registration.
const std::string& ServiceId();
// "tcp@<ip>:<port>".
std::string getServiceAddress(int port);
// A port from 6000 to 6999 not in use, drawn at random; 6999 after 100 misses.
int getRandomPort();

}  // namespace hp::micros_common
