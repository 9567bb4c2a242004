// The agent's services and health checks, and the catalog and health views
// that Consul's anti-entropy would fill from them: here the agent is the whole
// cluster, so they read the same state at once.
#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent.hpp"
#include "duration.hpp"

namespace hp::devregistry {
namespace {

// Keeps services_ and checks_ up to date from registrations, updates, probes and timers, and
// renders them as agent, catalog and health answers. A registration is validated in full, then
// stored, and its checks start through addCheck: TTL checks wait on a timer that updates push
// back, the others run a probing coroutine. Status changes all pass through setStatus, which
// advances catalog_index_ and may arm the timer that removes a service left critical. Catalog and
// health reads wait on that index in block() before building their answer. Timer handlers and
// coroutines share ownership of their Check and look at its removed flag, because they can run
// after it has left the map.
bool allStrings(const json& values) {
  return std::all_of(values.begin(), values.end(), [](const json& v) { return v.is_string(); });
}

// The first field of a service registration whose type Consul's decoder
// would refuse, as its error.
std::optional<std::string> badFieldType(const json& request) {
  struct Expected {
    const char* name;
    bool (*fits)(const json&);
    const char* type;
  };
  static constexpr Expected kFields[] = {
      {"ID", [](const json& v) { return v.is_string(); }, "string"},
      {"Name", [](const json& v) { return v.is_string(); }, "string"},
      {"Address", [](const json& v) { return v.is_string(); }, "string"},
      {"Port", [](const json& v) { return v.is_number_integer(); }, "int"},
      {"Tags", [](const json& v) { return v.is_array() && allStrings(v); }, "[]string"},
      {"Meta", [](const json& v) { return v.is_object() && allStrings(v); }, "map[string]string"},
      {"EnableTagOverride", [](const json& v) { return v.is_boolean(); }, "bool"},
      {"Weights", [](const json& v) { return v.is_object(); }, "api.AgentWeights"},
      {"Check", [](const json& v) { return v.is_object(); }, "structs.CheckType"},
      {"Checks", [](const json& v) { return v.is_array(); }, "structs.CheckTypes"},
  };
  // Table order decides which error is reported when several fields are wrong.
  for (const auto& [name, fits, type] : kFields) {
    const json* value = Field(request, name);
    // Absent and null fields pass and get defaults later. A Port of "80" or 80.0 is refused, since
    // only a JSON integer fits.
    if (value && !value->is_null() && !fits(*value)) {
      return TypeError(*value, fmt::format("ServiceDefinition.{}", name), type);
    }
  }
  return std::nullopt;
}

std::string unknownCheck(const std::string& id) {
  return fmt::format("Unknown check ID \"{}\". Ensure that the check ID is passed, not the check name.", id);
}

}  // namespace

// --- registration ---

Response Agent::serviceRegister(const std::string& body) {
  // Parsing without exceptions gives a discarded value on bad input, which the object test below
  // also catches.
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return DecodeFailed("invalid JSON object");
  if (auto error = badFieldType(request)) return DecodeFailed(*error);
  const auto text = [&](std::string_view name) {
    const json* value = Field(request, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  const std::string name = text("Name");
  if (name.empty()) return BadRequest("Missing service name");
  // Without an ID the name serves, so registering the same name again without one replaces the
  // earlier service instead of adding an instance.
  const std::string id = text("ID").empty() ? name : text("ID");
  const std::string address = text("Address");
  if (address == "0.0.0.0" || address == "::" || address == "[::]") return BadRequest("Invalid service address");

  // Every check is validated before anything changes.
  std::vector<json> checkObjects;
  // An empty or null Check object counts as no check at all.
  if (const json* check = Field(request, "Check"); check && check->is_object() && !check->empty()) {
    checkObjects.push_back(*check);
  }
  if (const json* checks = Field(request, "Checks"); checks && checks->is_array()) {
    checkObjects.insert(checkObjects.end(), checks->begin(), checks->end());
  }
  std::vector<CheckDefinition> definitions;
  for (const json& object : checkObjects) {
    auto parsed = ParseCheck(object);
    // Returning here leaves services_ and checks_ untouched, even if earlier checks in the list
    // were valid.
    if (auto* error = std::get_if<std::string>(&parsed)) return BadRequest(*error);
    CheckDefinition& check = definitions.emplace_back(std::move(std::get<CheckDefinition>(parsed)));
    // For service "web" a lone check becomes "service:web", while two become "service:web:1" and
    // "service:web:2". The number is the position among all checks given, so one with its own ID
    // still uses up a number.
    if (check.id.empty()) {
      check.id = definitions.size() == 1 && checkObjects.size() == 1
                     ? "service:" + id
                     : fmt::format("service:{}:{}", id, definitions.size());
    }
    if (check.name.empty()) check.name = fmt::format("Service '{}' check", name);
  }

  const auto value = [&](std::string_view key, json fallback) {
    const json* v = Field(request, key);
    return v && !v->is_null() ? *v : fallback;
  };
  // Must be asked before the next line, whose operator[] inserts the ID.
  const bool added = !services_.count(id);
  Service& service = services_[id];
  // Every key is filled in, with defaults for absent or null fields, because the read methods
  // index this object without testing for presence.
  service.definition = {
      {"ID", id},
      {"Service", name},
      {"Tags", value("Tags", json::array())},
      {"Meta", value("Meta", json::object())},
      {"Port", value("Port", 0)},
      {"Address", address},
      {"Weights", value("Weights", {{"Passing", 1}, {"Warning", 1}})},
      {"EnableTagOverride", value("EnableTagOverride", false)},
      {"Datacenter", "dc1"},
  };

  // The service's checks are replaced; one kept under the same ID keeps its
  // state, as Consul does for a service registered again.
  std::map<std::string, std::pair<std::string, std::string>> previous;  // check ID -> status, output
  std::vector<std::string> stale;
  // The IDs are collected first, as removeCheck erases from the map being walked here.
  for (const auto& [checkId, check] : checks_) {
    if (check->service_id != id) continue;
    previous[checkId] = {check->status, check->output};
    stale.push_back(checkId);
  }
  for (const auto& checkId : stale) removeCheck(checkId);
  for (CheckDefinition& check : definitions) {
    std::string status = check.status.empty() ? kCritical : check.status;
    std::string output;
    // The kept status wins over the Status in the new registration, so registering a passing
    // service again does not turn it critical until the next probe or update.
    if (auto kept = previous.find(check.id); kept != previous.end()) std::tie(status, output) = kept->second;
    addCheck(std::move(check), id, std::move(status), std::move(output));
  }
  // Called even when no check changed a status, so each registration moves the index; the service
  // is stamped afterwards to carry the new value. A replaced service keeps its create_index.
  catalogChanged();
  if (added) service.create_index = catalog_index_;
  service.modify_index = catalog_index_;
  return Answer(http::status::ok, "");
}

Response Agent::serviceDeregister(const std::string& id) {
  if (!services_.count(id)) {
    return Answer(http::status::not_found,
                  fmt::format("Unknown service ID \"{}\". Ensure that the service ID is passed, not the service name.", id));
  }
  removeService(id);
  return Answer(http::status::ok, "");
}

Response Agent::checkRegister(const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return DecodeFailed("invalid JSON object");
  const json* name = Field(request, "Name");
  if (!name || !name->is_string() || name->get<std::string>().empty()) return BadRequest("Missing check name");
  auto parsed = ParseCheck(request);
  if (auto* error = std::get_if<std::string>(&parsed)) return BadRequest(*error);
  CheckDefinition check = std::move(std::get<CheckDefinition>(parsed));
  // The name stands in for a missing ID, so a second check of that name without an ID replaces the
  // first.
  if (check.id.empty()) check.id = check.name;
  if (!check.service_id.empty() && !services_.count(check.service_id)) {
    return Answer(http::status::not_found, fmt::format("ServiceID \"{}\" does not exist", check.service_id));
  }
  // Unlike a service registered again, a check registered again starts afresh: its old status and
  // output are not carried over.
  removeCheck(check.id);
  // Copied out because check is moved into the same call that needs the service ID.
  const std::string serviceId = check.service_id;
  std::string status = check.status.empty() ? kCritical : check.status;
  addCheck(std::move(check), serviceId, std::move(status), "");
  catalogChanged();
  return Answer(http::status::ok, "");
}

// An unknown ID also answers OK, but then the catalog index does not move.
Response Agent::checkDeregister(const std::string& id) {
  if (checks_.count(id)) {
    removeCheck(id);
    catalogChanged();
  }
  return Answer(http::status::ok, "");
}

Response Agent::checkUpdate(const std::string& id, std::string status, std::string output) {
  auto it = checks_.find(id);
  if (it == checks_.end()) return Answer(http::status::not_found, unknownCheck(id));
  // Only TTL checks take their status from callers; the others get theirs from probes.
  if (it->second->definition.kind != CheckKind::TTL) {
    return ServerError(fmt::format("CheckID \"{}\" does not have associated TTL", id));
  }
  const auto check = it->second;
  setStatus(check, std::move(status), std::move(output));
  // Re-armed even when the status is the same, which is what keeps a check alive: with a TTL of
  // 15s, updates at 0s and 10s move the expiry to 25s.
  armTTL(check);
  return Answer(http::status::ok, "");
}

// --- running checks ---

void Agent::addCheck(CheckDefinition definition, const std::string& serviceId, std::string status, std::string output) {
  // Shared, since timer handlers and the probing coroutine hold the check too and may finish after
  // the map has dropped it.
  auto check = std::make_shared<Check>(ioc_);
  check->definition = std::move(definition);
  check->service_id = serviceId;
  check->output = std::move(output);
  check->create_index = index_ + 1;  // the change that registers it
  checks_[check->definition.id] = check;
  setStatus(check, std::move(status), check->output);
  if (check->definition.kind == CheckKind::TTL) {
    armTTL(check);
  } else {
    // The first probe runs as soon as the io_context gets to it, without waiting an interval.
    asio::co_spawn(ioc_, runChecks(check), asio::detached);
  }
}

// Does nothing for an unknown ID. It leaves the catalog index alone, so callers follow up with
// catalogChanged, once for however many checks they removed.
void Agent::removeCheck(const std::string& id) {
  auto it = checks_.find(id);
  if (it == checks_.end()) return;
  Check& check = *it->second;
  // Cancelling does not stop a handler that is already queued, nor a probe under way; the flag
  // makes both give up when they resume.
  check.removed = true;
  check.timer.cancel();
  check.reap.cancel();
  checks_.erase(it);
}

// Removes the service's checks along with it, so no timer or probe goes on for a service that is
// gone, and reports it all as a single change.
void Agent::removeService(const std::string& id) {
  std::vector<std::string> owned;
  for (const auto& [checkId, check] : checks_) {
    if (check->service_id == id) owned.push_back(checkId);
  }
  for (const auto& checkId : owned) removeCheck(checkId);
  services_.erase(id);
  catalogChanged();
}

// Takes the pointer by value so that the coroutine keeps the check alive across its waits.
asio::awaitable<void> Agent::runChecks(std::shared_ptr<Check> check) {
  while (!check->removed) {
    CheckResult result;
    try {
      auto probe = Probe(check->definition);
      result = co_await std::move(probe);
    } catch (const std::exception& e) {  // whatever a registration holds must not end the agent
      result = {kCritical, e.what()};
    }
    // The check may have been removed while the probe was running; its result must then not touch
    // the catalog.
    if (check->removed) break;
    setStatus(check, std::move(result.status), std::move(result.output));
    // The interval counts from the end of a probe, so one lasting 2s with an interval of 10s
    // starts about every 12s. Removal cancels the wait, and the loop condition then ends the
    // coroutine.
    check->timer.expires_after(check->definition.interval);
    boost::system::error_code ignored;  // cancelled when the check goes
    co_await check->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Runs once per arming: after expiry the check stays critical until an update sets a status and
// arms it again.
void Agent::armTTL(const std::shared_ptr<Check>& check) {
  check->timer.expires_after(check->definition.ttl);  // cancels the previous wait
  check->timer.async_wait([this, check](boost::system::error_code ec) {
    // An update may have come between the expiry and this call.
    if (ec || check->removed || check->timer.expiry() > std::chrono::steady_clock::now()) return;
    setStatus(check, kCritical, "TTL expired");
  });
}

void Agent::setStatus(const std::shared_ptr<Check>& check, std::string status, std::string output) {
  // New output is stored even if the status is unchanged, but then no index moves, so readers
  // waiting on the catalog are not woken by output alone.
  check->output = std::move(output);
  if (check->status == status) return;
  const bool wasCritical = check->status == kCritical;
  check->status = std::move(status);
  catalogChanged();
  // Taken after catalogChanged, so it is the index of this very change.
  check->modify_index = catalog_index_;

  // A service whose check stays critical past DeregisterCriticalServiceAfter
  // is removed, counting from when the check turned critical.
  const bool critical = check->status == kCritical;
  // Any other status, a warning included, stops the countdown; turning critical again starts it
  // from the beginning.
  if (!critical) {
    check->reap.cancel();
    return;
  }
  if (wasCritical || check->service_id.empty() || check->definition.deregister_after.count() <= 0) return;
  // The floor applies to short settings: 30s with a floor of 1m waits 1m, while 5m stays 5m.
  check->reap.expires_after(std::max(check->definition.deregister_after, options_.CheckDeregisterMin));
  check->reap.async_wait([this, check](boost::system::error_code ec) {
    if (ec || check->removed || check->status != kCritical) return;
    // A handler queued just before the check recovered and turned critical again would otherwise
    // remove the service at once, although the new countdown has only begun.
    if (check->reap.expiry() > std::chrono::steady_clock::now()) return;  // re-armed meanwhile
    // The ID is passed by reference out of the check being removed; the handler's own pointer
    // keeps that string alive through the call.
    removeService(check->service_id);
  });
}

// The counter is shared with the key/value store, so catalog_index_ can jump: from 41, two key
// writes and a status change bring it to 44.
void Agent::catalogChanged() {
  catalog_index_ = ++index_;
  changed();
}

// --- reads ---

Response Agent::agentServices() const {
  json out = json::object();
  for (const auto& [id, service] : services_) out[id] = service.definition;
  return JsonAnswer(out);
}

Response Agent::agentChecks() const {
  json out = json::object();
  for (const auto& [id, check] : checks_) out[id] = checkJson(*check);
  return JsonAnswer(out);
}

asio::awaitable<Response> Agent::catalogServices(const QueryValues& params) {
  auto bad = co_await block(params, [this] { return catalog_index_; });
  if (bad) co_return std::move(*bad);
  // Instances of one name are merged: "web" tagged a, b and another "web" tagged b list as a and
  // b, each once and in order.
  std::map<std::string, std::set<std::string>> tags;  // service name -> tags of all its instances
  for (const auto& [id, service] : services_) {
    auto& all = tags[service.definition["Service"].get<std::string>()];
    for (const auto& tag : service.definition["Tags"]) all.insert(tag.get<std::string>());
  }
  json out = json::object();
  for (const auto& [name, set] : tags) out[name] = set;
  co_return WithIndex(JsonAnswer(out), catalog_index_);
}

// An unknown name, or tags that no instance has, gives an empty array rather than an error.
asio::awaitable<Response> Agent::catalogService(const std::string& name, const QueryValues& params) {
  auto bad = co_await block(params, [this] { return catalog_index_; });
  if (bad) co_return std::move(*bad);
  const json node = nodeJson();
  json out = json::array();
  for (const auto& [id, service] : services_) {
    const json& s = service.definition;
    if (s["Service"] != name || !matchesTags(service, params)) continue;
    out.push_back({
        {"ID", node["ID"]},
        {"Node", node["Node"]},
        {"Address", node["Address"]},
        {"Datacenter", node["Datacenter"]},
        {"TaggedAddresses", node["TaggedAddresses"]},
        {"NodeMeta", node["Meta"]},
        {"ServiceKind", ""},
        {"ServiceID", id},
        {"ServiceName", s["Service"]},
        {"ServiceTags", s["Tags"]},
        {"ServiceAddress", s["Address"]},
        {"ServiceWeights", s["Weights"]},
        {"ServiceMeta", s["Meta"]},
        {"ServicePort", s["Port"]},
        {"ServiceEnableTagOverride", s["EnableTagOverride"]},
        {"CreateIndex", service.create_index},
        {"ModifyIndex", service.modify_index},
    });
  }
  co_return WithIndex(JsonAnswer(out), catalog_index_);
}

asio::awaitable<Response> Agent::healthService(const std::string& name, const QueryValues& params) {
  const auto passingOnly = BoolParam(params, "passing");
  // A value that cannot be read is refused before the wait, not after a long block.
  if (!passingOnly) co_return BadRequest("Invalid value for ?passing");
  auto bad = co_await block(params, [this] { return catalog_index_; });
  if (bad) co_return std::move(*bad);
  const json node = nodeJson();
  // The node's own check: this agent is alive whenever it answers.
  const json serfHealth = {
      {"Node", options_.NodeName},
      {"CheckID", "serfHealth"},
      {"Name", "Serf Health Status"},
      {"Status", kPassing},
      {"Notes", ""},
      {"Output", "Agent alive and reachable"},
      {"ServiceID", ""},
      {"ServiceName", ""},
      {"ServiceTags", json::array()},
      {"Type", ""},
      {"Definition", json::object()},
      {"CreateIndex", 1},
      {"ModifyIndex", 1},
  };
  json out = json::array();
  for (const auto& [id, service] : services_) {
    if (service.definition["Service"] != name || !matchesTags(service, params)) continue;
    json checks = json::array({serfHealth});
    bool passing = true;
    for (const auto& [checkId, check] : checks_) {
      if (check->service_id != id) continue;
      checks.push_back(checkJson(*check));
      // One check that is not passing, even at warning, excludes the instance from passing-only
      // answers. A service without checks counts as passing, and the node's own check plays no
      // part in it.
      passing = passing && check->status == kPassing;
    }
    if (*passingOnly && !passing) continue;
    // A copy, so dropping Datacenter and adding the indexes leaves the stored definition as it
    // was.
    json s = service.definition;
    s.erase("Datacenter");
    s["CreateIndex"] = service.create_index;
    s["ModifyIndex"] = service.modify_index;
    out.push_back({{"Node", node}, {"Service", std::move(s)}, {"Checks", std::move(checks)}});
  }
  co_return WithIndex(JsonAnswer(out), catalog_index_);
}

// All requested tags must be present: "?tag=a&tag=b" matches a service tagged a, b, c but not one
// tagged only a. Without the parameter every service matches.
bool Agent::matchesTags(const Service& service, const QueryValues& params) const {
  auto wanted = params.find("tag");
  if (wanted == params.end()) return true;
  const json& tags = service.definition["Tags"];
  return std::all_of(wanted->second.begin(), wanted->second.end(), [&](const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  });
}

json Agent::nodeJson() const {
  return {
      {"ID", node_id_},
      {"Node", options_.NodeName},
      {"Address", options_.NodeAddress},
      {"Datacenter", "dc1"},
      {"TaggedAddresses", {{"lan", options_.NodeAddress}, {"wan", options_.NodeAddress}}},
      {"Meta", {{"consul-network-segment", ""}}},
      {"CreateIndex", 1},
      {"ModifyIndex", 1},
  };
}

json Agent::checkJson(const Check& check) const {
  const CheckDefinition& d = check.definition;
  // A check that belongs to no service finds nothing here and gets an empty ServiceName and
  // ServiceTags.
  auto service = services_.find(check.service_id);
  const bool ofService = service != services_.end();
  // TTL checks are not probed, so their Interval and Timeout are shown as empty strings.
  const bool runs = d.kind != CheckKind::TTL;
  return {
      {"Node", options_.NodeName},
      {"CheckID", d.id},
      {"Name", d.name},
      {"Status", check.status},
      {"Notes", d.notes},
      {"Output", check.output},
      {"ServiceID", check.service_id},
      {"ServiceName", ofService ? service->second.definition["Service"] : json("")},
      {"ServiceTags", ofService ? service->second.definition["Tags"] : json::array()},
      {"Type", KindName(d.kind)},
      {"Interval", runs ? FormatDuration(d.interval) : ""},
      {"Timeout", runs ? FormatDuration(d.timeout) : ""},
      {"ExposedPort", 0},
      {"Definition", json::object()},
      {"CreateIndex", check.create_index},
      {"ModifyIndex", check.modify_index},
  };
}

}  // namespace hp::devregistry
