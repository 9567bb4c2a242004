#pragma once
// Shared by the registry tests that run against the development agent.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "registry/consul_client.hpp"

namespace hp::registry {

// A client of `address` for looking at the records; fails the test if none.
inline std::unique_ptr<ConsulClient> Inspector(const std::string& address) {
  auto client = ConsulClient::New(address);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(client.value()) : nullptr;
}

// The entry of `key`, or nothing; fails the test when the agent cannot say.
inline std::optional<KvEntry> Read(ConsulClient& client, const std::string& key) {
  auto entry = client.Get(key);
  EXPECT_TRUE(entry.ok()) << entry.error().message();
  return entry.ok() ? entry.value() : std::nullopt;
}

}  // namespace hp::registry
