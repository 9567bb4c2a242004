#pragma once
// The sanity mode: one call, its reply decoded fully and printed.
#include <cstdint>
#include <span>

#include "hp-load/socket.hpp"

namespace hp::load {

// Sends the request frame `request` on a connection of its own, reads the
// reply with the service's frame decoder, decodes its body as a `Response`
// and prints header, names, metadata and body on standard output. Returns
// the exit status: 0 for a normal reply whose body decodes.
int CheckOnce(const Endpoint& endpoint, std::span<const uint8_t> request);

}  // namespace hp::load
