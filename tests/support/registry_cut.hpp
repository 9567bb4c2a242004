#pragma once
// A relay in front of the registry agent that can cut one process off from
// it while every other process keeps reaching it.
//
// The service always talks to its agent at 127.0.0.1:8500. A test starts the
// agent on another port (DevRegistry({}, 8501)) and a RegistryCut on 8500
// relaying every connection to it, byte for byte in both directions. Cut(pid)
// then singles out the connections of one process: all the instances connect
// from 127.0.0.1, so a connection is told apart by the process holding its
// client socket, found through /proc (the client's port in /proc/net/tcp and
// tcp6 gives the socket's inode, and /proc/<pid>/fd of a cut process lists
// it as "socket:[inode]"). Only the processes currently cut are looked at,
// and only while some process is cut.
//
// A connection is classified when it is accepted, and the open ones again
// whenever Cut is called, so a cut takes hold of kept-alive connections as
// well. A connection belongs to every process that has its socket among its
// open files: a child that inherited the socket of a cut process is cut with
// it, while the connections a child opened itself are not.
//
// A connection the agent does not accept is reset on the client's side, as
// the connection would have been refused without the relay. A client that
// half-closes its connection is relayed as such (the agent gets the FIN).
//
// Everything runs on a thread of its own; the methods may be called from any
// thread. Cut and Heal return once the change has been applied to the open
// connections.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace hp::testing {

class RegistryCut {
 public:
  enum class Mode {
    // The connection stays open: what the process sends is read and
    // discarded, nothing is forwarded and nothing is ever answered, as when
    // packets vanish in a network partition. Its connection to the agent, if
    // it had one, is closed.
    Swallow,
    // The connection is closed at once with a TCP reset (SO_LINGER 0), as is
    // every new one the process makes.
    Reset,
  };

  // Listens on 127.0.0.1:`listenPort` and relays to 127.0.0.1:`backendPort`.
  // Throws std::runtime_error when it cannot listen.
  explicit RegistryCut(uint16_t backendPort, uint16_t listenPort = 8500);
  // Closes every connection and stops the thread.
  ~RegistryCut();
  RegistryCut(const RegistryCut&) = delete;
  RegistryCut& operator=(const RegistryCut&) = delete;

  // From now on the connections of process `pid`, those open and those to
  // come, are treated as `mode` says. A later Cut of the same process
  // replaces the mode: Reset after Swallow resets the swallowed connections.
  void Cut(pid_t pid, Mode mode);
  // New connections of `pid` are relayed again. The connections swallowed
  // during the cut are closed (a FIN, not a reset): what they carried is
  // lost, and the process sees its connection end, as it would when the
  // agent dropped a connection that had been silent too long.
  void Heal(pid_t pid);

  // "127.0.0.1:<listen port>".
  std::string Address() const;

  // Connections counted since the start. A connection counts once for each
  // way it was treated: relayed when accepted for relaying, swallowed or
  // reset when a cut took it, at its acceptance or later.
  uint64_t RelayedCount() const;
  uint64_t SwallowedCount() const;
  uint64_t ResetCount() const;
  // Connections open now, whatever is done with them.
  uint64_t OpenCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hp::testing
