// The key/value store: reads (single, recursive, key listings, raw), writes
// (plain, check-and-set, lock acquire and release) and deletes.
#include <fmt/format.h>

#include "agent.hpp"
#include "registry/base64.hpp"

namespace hp::devregistry {
namespace {

// Answers reads, writes and deletes on kv_, an ordered map from key to entry. Reads are coroutines
// that may wait in block() and then build their answer without suspending again, while kvPut and
// kvDelete run to completion in one go. Writes and lock operations reach the map through setEntry
// and deletes through eraseEntry, so kv_index_ follows the shared counter index_ on each change.
// setEntry raises index_ itself, but eraseEntry expects its caller to have done so. The handlers
// call changed() once the map is updated, and not when a write was refused.
constexpr size_t kMaxValueSize = 512 * 1024;  // Consul's kv_max_value_size

// A key shorter than the prefix does not match, and an empty prefix matches every key.
bool underPrefix(const std::string& key, const std::string& prefix) { return key.compare(0, prefix.size(), prefix) == 0; }

// Consul's answer when parameters that do not combine come together, or nothing.
std::optional<Response> conflicting(const QueryValues& params, std::initializer_list<const char*> names) {
  int found = 0;
  // Presence counts, not the value: "?cas=1&acquire=x" finds two and is refused.
  for (const char* name : names) found += Has(params, name);
  if (found < 2) return std::nullopt;
  return BadRequest(fmt::format("Conflicting flags: {}\n", utils::EncodeQuery(params)));
}

}  // namespace

asio::awaitable<Response> Agent::kvGet(const std::string& key, const QueryValues& params) {
  const bool keys = Has(params, "keys");  // implies recurse
  const bool recurse = keys || Has(params, "recurse");
  if (!recurse && key.empty()) co_return BadRequest("Missing key name");
  // The wait watches the same index that is reported below, by prefix for listings and recursive
  // reads, by key otherwise.
  auto bad = co_await block(params, [&] { return recurse ? prefixIndex(key) : keyIndex(key); });
  if (bad) co_return std::move(*bad);
  // Computed again because the store may have changed during the wait; nothing suspends after
  // this, so index and content describe the same state.
  const uint64_t index = recurse ? prefixIndex(key) : keyIndex(key);

  if (keys) {
    // The separator's old misspelling still counts.
    const std::string* separator = Param(params, "separator");
    if (!separator) separator = Param(params, "seperator");
    json listed = json::array();
    // Keys sharing a prefix stand together in the ordered map, so the walk starts at the first
    // candidate and ends at the first key that does not match.
    for (auto it = kv_.lower_bound(key); it != kv_.end() && underPrefix(it->first, key); ++it) {
      // Keys running past the separator fold into one name ending with it;
      // in key order those are neighbours.
      std::string name = it->first;
      if (separator) {
        // The search starts after the prefix, so separators inside it do not count. With prefix
        // "app/" and separator "/", "app/db/host" is found at 6 and cut to 7 characters,
        // "app/db/".
        if (size_t at = name.find(*separator, key.size()); at != std::string::npos) name.resize(at + separator->size());
      }
      if (listed.empty() || listed.back() != name) listed.push_back(std::move(name));
    }
    // The root answers an empty list rather than "not found".
    if (listed.empty() && !key.empty()) co_return WithIndex(Answer(http::status::not_found, ""), index);
    co_return WithIndex(JsonAnswer(listed), index);
  }

  json entries = json::array();
  if (recurse) {
    for (auto it = kv_.lower_bound(key); it != kv_.end() && underPrefix(it->first, key); ++it) {
      entries.push_back(entryJson(it->first, it->second));
    }
  } else if (auto it = kv_.find(key); it != kv_.end()) {
    if (Has(params, "raw")) {
      // The value alone, which browsers must neither sniff nor run.
      Response raw = Answer(http::status::ok, it->second.value, "text/plain");
      raw.set("X-Content-Type-Options", "nosniff");
      raw.set("Content-Security-Policy", "sandbox");
      co_return WithIndex(std::move(raw), index);
    }
    entries.push_back(entryJson(key, it->second));
  }
  // Unlike a key listing, a recursive read of the root also answers 404 when the store is empty.
  if (entries.empty()) co_return WithIndex(Answer(http::status::not_found, ""), index);
  co_return WithIndex(JsonAnswer(entries), index);
}

// All parameters and the size are checked before the map is touched, so an error answer leaves the
// store and its indexes as they were.
Response Agent::kvPut(const std::string& key, const QueryValues& params, const std::string& body) {
  if (key.empty()) return BadRequest("Missing key name");
  if (auto bad = conflicting(params, {"cas", "acquire", "release"})) return std::move(*bad);
  uint64_t flags = 0;
  if (Has(params, "flags")) {
    auto parsed = ParseUintParam(params, "flags");
    if (auto* error = std::get_if<std::string>(&parsed)) return ServerError(*error);
    flags = std::get<uint64_t>(parsed);
  }
  std::optional<uint64_t> cas;
  if (Has(params, "cas")) {
    auto parsed = ParseUintParam(params, "cas");
    if (auto* error = std::get_if<std::string>(&parsed)) return ServerError(*error);
    cas = std::get<uint64_t>(parsed);
  }
  if (body.size() > kMaxValueSize) {
    return Answer(http::status::payload_too_large,
                  fmt::format("Request body({} bytes) too large, max size: {} bytes.", body.size(), kMaxValueSize));
  }

  bool done = true;
  if (cas) {
    // 0 creates only; otherwise the key must still be at that index.
    auto it = kv_.find(key);
    // With cas=0 an existing key yields false; with cas=7 the key must exist and have modify_index
    // 7, so a write made since the caller's read is not overwritten.
    done = *cas == 0 ? it == kv_.end() : it != kv_.end() && it->second.modify_index == *cas;
    if (done) setEntry(key, body, flags);
  } else if (Has(params, "acquire")) {
    const std::string* session = Param(params, "acquire");
    if (!session) return ServerError("missing session");
    // Only acquiring looks the session up; a release by a session that does not hold the key fails
    // in unlockEntry.
    if (!sessions_.count(*session)) return ServerError(fmt::format("invalid session \"{}\"", *session));
    done = lockEntry(key, *session, body, flags);
  } else if (Has(params, "release")) {
    const std::string* session = Param(params, "release");
    if (!session) return ServerError("missing session");
    done = unlockEntry(key, *session, body, flags);
  } else {
    setEntry(key, body, flags);
  }
  if (done) changed();
  return JsonAnswer(done);
}

Response Agent::kvDelete(const std::string& key, const QueryValues& params) {
  if (auto bad = conflicting(params, {"recurse", "cas"})) return std::move(*bad);
  const bool recurse = Has(params, "recurse");
  if (!recurse && key.empty()) return BadRequest("Missing key name");
  if (Has(params, "cas")) {
    auto parsed = ParseUintParam(params, "cas");
    if (auto* error = std::get_if<std::string>(&parsed)) return ServerError(*error);
    // Deleting what is already gone succeeds; a mismatch, 0 included, does not.
    auto it = kv_.find(key);
    if (it == kv_.end()) return JsonAnswer(true);
    if (it->second.modify_index != std::get<uint64_t>(parsed)) return JsonAnswer(false);
    // Raised before erasing, since eraseEntry stamps the tombstone with the current index_.
    ++index_;
    eraseEntry(it);
    changed();
    return JsonAnswer(true);
  }
  bool any = false;
  // Without recurse the condition holds for the exact key alone, so at most one entry goes; with
  // recurse and an empty key the whole store does.
  for (auto it = kv_.lower_bound(key); it != kv_.end() && (recurse ? underPrefix(it->first, key) : it->first == key);) {
    // One delete is one change however many keys it takes: with index_ at 41, three erased keys
    // all get tombstones at 42. If nothing matches, the index stays put.
    if (!any) ++index_;
    any = true;
    // The iterator steps on before the erase invalidates the entry it pointed to.
    eraseEntry(it++);
  }
  if (any) changed();
  return JsonAnswer(true);
}

// An absent key reports the index of the whole store, which eraseEntry also advances, so a reader
// waiting on a key sees its deletion as a higher index.
uint64_t Agent::keyIndex(const std::string& key) const {
  auto it = kv_.find(key);
  return it != kv_.end() ? it->second.modify_index : kv_index_;
}

uint64_t Agent::prefixIndex(const std::string& prefix) const {
  if (prefix.empty()) return kv_index_;
  uint64_t index = 0;
  for (auto it = kv_.lower_bound(prefix); it != kv_.end() && underPrefix(it->first, prefix); ++it) {
    index = std::max(index, it->second.modify_index);
  }
  // Without tombstones a delete could lower the result. With a/1 at 5 and a/2 at 9, erasing a/2 at
  // index 12 leaves a live maximum of 5, but the tombstone makes it 12.
  for (auto it = tombstones_.lower_bound(prefix); it != tombstones_.end() && underPrefix(it->first, prefix); ++it) {
    index = std::max(index, it->second);
  }
  return index != 0 ? index : kv_index_;
}

// Creates or overwrites. create_index is set only on creation, and the session and lock_index of
// an existing entry are left alone, so a plain write does not release a lock.
void Agent::setEntry(const std::string& key, std::string value, uint64_t flags) {
  kv_index_ = ++index_;
  auto [it, created] = kv_.try_emplace(key);
  Entry& e = it->second;
  if (created) e.create_index = index_;
  e.modify_index = index_;
  e.value = std::move(value);
  e.flags = flags;
}

bool Agent::lockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags) {
  auto it = kv_.find(key);
  if (it != kv_.end() && !it->second.session.empty() && it->second.session != session) return false;
  if (auto delay = lock_delays_.find(key); delay != lock_delays_.end()) {
    // Until the delay has passed nobody can take the key, whichever session asks; an expired delay
    // is dropped on the next attempt.
    if (std::chrono::steady_clock::now() < delay->second) return false;
    lock_delays_.erase(delay);
  }
  setEntry(key, std::move(value), flags);
  Entry& e = kv_[key];
  // lock_index counts changes of holder: the holding session acquiring again updates value and
  // flags but not the count.
  if (e.session != session) {
    e.session = session;
    ++e.lock_index;
  }
  return true;
}

bool Agent::unlockEntry(const std::string& key, const std::string& session, std::string value, uint64_t flags) {
  auto it = kv_.find(key);
  if (it == kv_.end() || it->second.session != session) return false;
  // The key exists, so this overwrites in place and the iterator stays valid for clearing the
  // session.
  setEntry(key, std::move(value), flags);
  it->second.session.clear();
  return true;
}

// Needs index_ already raised for this delete, and reads the key before the erase destroys it.
void Agent::eraseEntry(std::map<std::string, Entry>::iterator it) {
  tombstones_[it->first] = index_;
  kv_index_ = index_;
  kv_.erase(it);
}

// The value goes out in base64, or as null when empty, and Session appears only while the key is
// locked.
json Agent::entryJson(const std::string& key, const Entry& e) const {
  json out = {
      {"LockIndex", e.lock_index},
      {"Key", key},
      {"Flags", e.flags},
      {"Value", e.value.empty() ? json(nullptr) : json(registry::Base64Encode(e.value))},
      {"CreateIndex", e.create_index},
      {"ModifyIndex", e.modify_index},
  };
  if (!e.session.empty()) out["Session"] = e.session;
  return out;
}

}  // namespace hp::devregistry
