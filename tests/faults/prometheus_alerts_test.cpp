// The alert rules operators load (deploy/prometheus/alerts.yml) against a real
// Prometheus scraping the service's monitor port: every rule loads and
// evaluates, every figure the rules read is served with the type they assume,
// and a lost registry lease raises InstanceWithoutLease.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "faults/platform_fixture.hpp"
#include "support/http_get.hpp"
#include "utils/net.hpp"
#include "utils/url_query.hpp"

namespace hp::testing {
namespace {

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kAlertRules[] = "deploy/prometheus/alerts.yml";
// Longest wait for Prometheus to see something: a few scrapes and evaluations
// at 1 s, on a machine shared with builds.
constexpr auto kPrometheusLimit = 30s;

// A figure the alert rules read (or one of the grant journal's, which they
// are written for), the type /metrics declares for it, and the values of its
// label that are always served.
struct AlertedFigure {
  std::string name;
  std::string type;
  std::string label;  // empty: none
  std::set<std::string> values;
};

const std::vector<AlertedFigure>& alertedFigures() {
  static const std::vector<AlertedFigure> figures = {
      {"hp_grant_journal_entries", "gauge", "state",
       {"recording", "pending", "sent", "retrying", "in_doubt", "delivered", "cancelled"}},
      {"hp_grant_journal_oldest_undelivered_seconds", "gauge", "", {}},
      {"hp_grant_journal_deliveries_total", "counter", "kind", {"grant", "notification"}},
      {"hp_grant_journal_retries_total", "counter", "kind", {"grant", "notification"}},
      {"hp_grant_journal_failed_attempts_total", "counter", "kind", {"grant", "notification"}},
      {"hp_grant_journal_write_errors_total", "counter", "", {}},
      {"hp_highly_profitable_writes_in_doubt_total", "counter", "", {}},
      {"hp_registry_lease_held", "gauge", "", {}},
  };
  return figures;
}

// The alert names of the rule file, and the figures its expressions name.
struct RuleFile {
  std::set<std::string> alerts;
  std::set<std::string> figures;
};

RuleFile readAlertRules() {
  std::ifstream in(SourcePath(kAlertRules));
  const std::regex alert(R"(^\s*- alert:\s*([A-Za-z0-9_]+)\s*$)");
  const std::regex expr(R"(^\s*expr:\s*(.*)$)");
  const std::regex figure(R"(\bhp_[a-z0-9_]+)");
  RuleFile file;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, alert)) file.alerts.insert(m[1]);
    if (!std::regex_match(line, m, expr)) continue;
    const std::string text = m[1];
    for (std::sregex_iterator it(text.begin(), text.end(), figure), end; it != end; ++it) file.figures.insert(it->str());
  }
  return file;
}

// A TCP port nothing in this test's namespace listens on.
uint16_t unusedPrometheusPort() {
  Result<int> fd = utils::ListenTcp(0);
  if (!fd.ok()) return 0;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.value(), reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd.value());
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // same place in sockaddr_in6
}

class PrometheusAlertsTest : public PlatformTest {
 protected:
  // Starts Prometheus on loopback, scraping the service's monitor port every
  // second and evaluating the repository's rules every second, with its
  // storage in the test's directory.
  void StartPrometheus() {
    ASSERT_TRUE(std::filesystem::exists(kPrometheus))
        << kPrometheus << " not found: it comes with Debian's prometheus package (scripts/install-deps)";
    const std::string& key = service_->ServerKey();
    target_ = "127.0.0.1:" + std::to_string(std::stoi(key.substr(key.rfind(':') + 1)) + 1000);
    port_ = unusedPrometheusPort();
    ASSERT_NE(port_, 0);
    dir_.Write("prometheus/prometheus.yml", "global:\n"
                                            "  scrape_interval: 1s\n"
                                            "  scrape_timeout: 1s\n"
                                            "  evaluation_interval: 1s\n"
                                            "rule_files:\n"
                                            "  - " + SourcePath(kAlertRules) + "\n"
                                            "scrape_configs:\n"
                                            "  - job_name: highly_profitable\n"
                                            "    static_configs:\n"
                                            "      - targets: ['" + target_ + "']\n");
    // Through sh only to send its log (standard error) to the file; exec
    // leaves Prometheus itself as the child.
    prometheus_ = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec " + std::string(kPrometheus) + " \"$@\" 2>&1", "prometheus",
                                 "--config.file=" + (dir_ / "prometheus/prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir_ / "prometheus/data").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        ProcessOptions{.stdout_path = (dir_ / "prometheus/prometheus.log").string()});
    ASSERT_TRUE(WaitForPort("127.0.0.1", port_, kPrometheusLimit)) << "Prometheus did not listen";
  }

  // The "data" of a successful answer of the HTTP API; null otherwise.
  nlohmann::json Api(const std::string& path, const utils::QueryValues& query = {}) {
    const std::string target = query.empty() ? path : path + "?" + utils::EncodeQuery(query);
    const HttpGetAnswer answer = HttpGet("127.0.0.1", port_, target);
    nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded() || reply.value("status", "") != "success") return nullptr;
    return reply["data"];
  }

  // The scrape target of the service, once Prometheus has scraped it; null before.
  nlohmann::json ServiceTarget() {
    nlohmann::json data = Api("/api/v1/targets", {{"state", {"active"}}});
    if (!data.is_object()) return nullptr;
    for (const auto& target : data.value("activeTargets", nlohmann::json::array())) {
      if (target["labels"].value("instance", "") == target_) return target;
    }
    return nullptr;
  }
  bool TargetUp() {
    nlohmann::json target = ServiceTarget();
    return target.is_object() && target.value("health", "") == "up";
  }

  // The samples of `query` now: each series' labels and value.
  std::vector<std::pair<std::map<std::string, std::string>, std::string>> Samples(const std::string& query) {
    std::vector<std::pair<std::map<std::string, std::string>, std::string>> samples;
    nlohmann::json data = Api("/api/v1/query", {{"query", {query}}});
    if (!data.is_object()) return samples;
    for (const auto& series : data.value("result", nlohmann::json::array())) {
      samples.emplace_back(series["metric"].get<std::map<std::string, std::string>>(),
                           series["value"][1].get<std::string>());
    }
    return samples;
  }

  // The service's alerts, pending or firing: name and state.
  std::map<std::string, std::string> ActiveAlerts() {
    std::map<std::string, std::string> active;
    nlohmann::json data = Api("/api/v1/alerts");
    if (!data.is_object()) return active;
    for (const auto& alert : data.value("alerts", nlohmann::json::array())) {
      if (alert["labels"].value("instance", "") == target_) {
        active[alert["labels"].value("alertname", "")] = alert.value("state", "");
      }
    }
    return active;
  }

  void TearDown() override {
    if (prometheus_) {
      prometheus_->Signal(SIGTERM);
      if (!prometheus_->Wait(10s)) prometheus_->Kill();
      prometheus_.reset();
      if (HasFailure()) std::cerr << "--- prometheus:\n" << dir_.Read("prometheus/prometheus.log") << "\n";
    }
    PlatformTest::TearDown();
  }

  std::string target_;  // the monitor port, as Prometheus labels the instance
  uint16_t port_ = 0;   // Prometheus's web port
  std::unique_ptr<ChildProcess> prometheus_;
};

// Every rule of the file loads and evaluates ("ok") over the live service's
// figures; every figure the rules are written for is served, with its type
// and all its label values. The grant journal's figures are served once the
// journal exists: until then this test fails on them, by design.
TEST_F(PrometheusAlertsTest, EveryRuleEvaluatesOverTheServedFigures) {
  StartPlatform();
  ASSERT_NO_FATAL_FAILURE(StartPrometheus());
  ASSERT_TRUE(Eventually([&] { return TargetUp(); }, kPrometheusLimit))
      << "the monitor port was not scraped: " << ServiceTarget().dump();

  const RuleFile file = readAlertRules();
  ASSERT_EQ(file.alerts.size(), 7u) << "the rule file as this test knows it";
  std::set<std::string> known;
  for (const AlertedFigure& figure : alertedFigures()) known.insert(figure.name);
  for (const std::string& figure : file.figures) {
    EXPECT_TRUE(known.count(figure)) << figure << " is read by a rule but not checked here";
  }

  // Rules evaluated at least once have a health of their own.
  std::map<std::string, nlohmann::json> rules;
  auto allEvaluated = [&] {
    rules.clear();
    nlohmann::json data = Api("/api/v1/rules", {{"type", {"alert"}}});
    if (!data.is_object()) return false;
    for (const auto& group : data.value("groups", nlohmann::json::array())) {
      for (const auto& rule : group.value("rules", nlohmann::json::array())) rules[rule.value("name", "")] = rule;
    }
    for (const std::string& name : file.alerts) {
      if (!rules.count(name) || rules[name].value("health", "") == "unknown") return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(allEvaluated, kPrometheusLimit)) << "not every rule was loaded and evaluated";
  std::set<std::string> loaded;
  for (const auto& [name, rule] : rules) loaded.insert(name);
  EXPECT_EQ(loaded, file.alerts);
  for (const auto& [name, rule] : rules) {
    EXPECT_EQ(rule.value("health", ""), "ok") << name << ": " << rule.value("lastError", "");
    EXPECT_EQ(rule.value("type", ""), "alerting") << name;
  }

  // What Prometheus knows of each figure: its type and its series.
  auto typeOf = [&](const std::string& name) -> std::string {
    nlohmann::json data = Api("/api/v1/metadata", {{"metric", {name}}});
    if (!data.is_object() || !data.contains(name) || data[name].empty()) return "<no metadata>";
    return data[name][0].value("type", "");
  };
  auto labelValues = [&](const AlertedFigure& figure) {
    std::set<std::string> values;
    for (const auto& [labels, value] : Samples(figure.name)) {
      auto at = labels.find(figure.label);
      values.insert(at == labels.end() ? "" : at->second);
    }
    return values;
  };
  auto served = [&](const AlertedFigure& figure) {
    const std::set<std::string> values = labelValues(figure);
    return typeOf(figure.name) == figure.type &&
           (figure.label.empty() ? values == std::set<std::string>{""} : values == figure.values);
  };
  // Scraped once is all it takes; a moment more for a slow machine.
  (void)Eventually([&] { return std::all_of(alertedFigures().begin(), alertedFigures().end(), served); }, 5s);
  for (const AlertedFigure& figure : alertedFigures()) {
    EXPECT_EQ(typeOf(figure.name), figure.type) << figure.name;
    if (figure.label.empty()) {
      EXPECT_EQ(Samples(figure.name).size(), 1u) << figure.name << ": one series";
    } else {
      EXPECT_EQ(labelValues(figure), figure.values) << figure.name << ": a series for each " << figure.label;
    }
  }
  const auto lease = Samples("hp_registry_lease_held");
  ASSERT_EQ(lease.size(), 1u);
  EXPECT_EQ(lease[0].second, "1") << "the running instance holds its lease";

  // A healthy instance raises nothing, not even pending.
  const auto active = ActiveAlerts();
  for (const auto& [name, state] : active) ADD_FAILURE() << name << " is " << state << " for a healthy instance";
}

// The registry agent goes away: the instance's lease lapses within its length
// (8 s), the gauge reads 0 and the rule holds InstanceWithoutLease pending
// (it fires after a minute of that); with the agent back the lease returns
// and the alert clears.
TEST_F(PrometheusAlertsTest, ALostLeaseRaisesInstanceWithoutLease) {
  StartPlatform();
  ASSERT_NO_FATAL_FAILURE(StartPrometheus());
  ASSERT_TRUE(Eventually([&] { return TargetUp(); }, kPrometheusLimit))
      << "the monitor port was not scraped: " << ServiceTarget().dump();
  auto leaseReads = [&](const std::string& value) {
    const auto samples = Samples("hp_registry_lease_held");
    return samples.size() == 1 && samples[0].second == value;
  };
  ASSERT_TRUE(Eventually([&] { return leaseReads("1"); }, kPrometheusLimit));
  EXPECT_TRUE(ActiveAlerts().empty());

  registry_->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return leaseReads("0"); }, kPrometheusLimit)) << "the lease did not lapse";
  EXPECT_TRUE(Eventually([&] { return ActiveAlerts()["InstanceWithoutLease"] == "pending"; }, kPrometheusLimit))
      << "InstanceWithoutLease is not pending";
  const double pendingMs = Millis(std::chrono::steady_clock::now() - stopped);

  registry_->Start();
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return leaseReads("1"); }, kPrometheusLimit)) << "the lease did not come back";
  EXPECT_TRUE(Eventually([&] { return ActiveAlerts().empty(); }, kPrometheusLimit))
      << "InstanceWithoutLease did not clear";
  Figures("prometheus-alerts")("lease_alert_pending_ms", pendingMs)(
      "lease_alert_cleared_ms", Millis(std::chrono::steady_clock::now() - restarted))
      .Print();
}

}  // namespace
}  // namespace hp::testing
