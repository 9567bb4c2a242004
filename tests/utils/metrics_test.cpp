/*
 * Registers counters, gauges and histograms, updates them and compares the rendered text, which
 * familyText cuts out of a full Render one family at a time. Other tests read values straight from
 * the metric objects or expect a bad registration to throw. Families stay registered after the
 * test that made them, so later renders in the same process include them too.
 */
#include "utils/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/prometheus_text.hpp"

// The registry is process-wide, so every test uses names of its own.
namespace hp::metrics {
namespace {

using hp::testing::ParsePrometheusText;

// The lines of `name`'s family as rendered, from its HELP line on.
std::string familyText(const std::string& name) {
  std::string all = Render();
  // The space after the name keeps it from matching a longer name that begins the same way. A
  // family that was not rendered gives an empty string, which the rejection test relies on.
  size_t start = all.find("# HELP " + name + " ");
  if (start == std::string::npos) return "";
  // The next HELP line, or the end of the text, closes the family. Searching from start itself
  // would find this family's own header again and give an empty result.
  size_t end = all.find("# HELP ", start + 1);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Metrics, CounterRendersHelpTypeAndValue) {
  auto& c = Counter("t_plain_total", "Plain calls.");
  c.Inc();
  c.Inc(4);
  EXPECT_EQ(familyText("t_plain_total"), "# HELP t_plain_total Plain calls.\n# TYPE t_plain_total counter\nt_plain_total 5\n");
}

TEST(Metrics, OneSeriesPerLabelSetWhateverTheOrder) {
  auto& a = Counter("t_calls_total", "Calls by method.", {{"method", "SayHello"}, {"code", "ok"}});
  // The same labels in another order give the same series object, and the help text of the first
  // registration stays. In the output the labels are sorted by name, and the series by their
  // labels, so GetHighlyProfitableActivity comes before SayHello although it was registered later.
  auto& b = Counter("t_calls_total", "ignored", {{"code", "ok"}, {"method", "SayHello"}});
  auto& other = Counter("t_calls_total", "", {{"method", "GetHighlyProfitableActivity"}, {"code", "ok"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &other);
  a.Inc(2);
  other.Inc();
  EXPECT_EQ(familyText("t_calls_total"),
            "# HELP t_calls_total Calls by method.\n# TYPE t_calls_total counter\n"
            "t_calls_total{code=\"ok\",method=\"GetHighlyProfitableActivity\"} 1\n"
            "t_calls_total{code=\"ok\",method=\"SayHello\"} 2\n");
}

TEST(Metrics, EscapesLabelValuesAndHelp) {
  // Backslash and line feed are escaped in both places, since a raw line feed would split the
  // line. A label value also needs its double quote escaped, because a quote ends the value.
  Counter("t_escaped_total", "back\\slash and\nnewline", {{"peer", "a\"b\\c\nd"}}).Inc();
  EXPECT_EQ(familyText("t_escaped_total"),
            "# HELP t_escaped_total back\\\\slash and\\nnewline\n# TYPE t_escaped_total counter\n"
            "t_escaped_total{peer=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Metrics, HistogramBucketsAreCumulativeWithInclusiveBounds) {
  auto& h = Histogram("t_latency_seconds", "Latency.", {{"method", "SayHello"}}, {0.25, 0.5, 1});
  // With the 125 ms below, read as 0.125 seconds, three values are at most 0.25 (0.125 twice and
  // 0.25 itself), five at most 0.5, six at most 1, and 2.0 counts only under +Inf. These values
  // are exact in binary, so the sum is exactly 4.125.
  for (double v : {0.125, 0.25, 0.375, 0.5, 0.75, 2.0}) h.Observe(v);
  h.Observe(std::chrono::milliseconds(125));
  EXPECT_EQ(familyText("t_latency_seconds"),
            "# HELP t_latency_seconds Latency.\n# TYPE t_latency_seconds histogram\n"
            "t_latency_seconds_bucket{method=\"SayHello\",le=\"0.25\"} 3\n"
            "t_latency_seconds_bucket{method=\"SayHello\",le=\"0.5\"} 5\n"
            "t_latency_seconds_bucket{method=\"SayHello\",le=\"1\"} 6\n"
            "t_latency_seconds_bucket{method=\"SayHello\",le=\"+Inf\"} 7\n"
            "t_latency_seconds_sum{method=\"SayHello\"} 4.125\n"
            "t_latency_seconds_count{method=\"SayHello\"} 7\n");
}

TEST(Metrics, GaugeHoldsAValueOrReadsItsOwner) {
  auto& g = Gauge("t_open_connections", "Open connections.");
  g.Set(3);
  g.Inc();
  g.Dec();
  g.Add(0.5);
  EXPECT_EQ(familyText("t_open_connections"),
            "# HELP t_open_connections Open connections.\n# TYPE t_open_connections gauge\nt_open_connections 3.5\n");

  int users = 7;
  GaugeFunc("t_cached_users", "Users in the cache.", {}, [&] { return users; });
  users = 9;  // read when rendered, not when registered
  EXPECT_EQ(familyText("t_cached_users"), "# HELP t_cached_users Users in the cache.\n# TYPE t_cached_users gauge\nt_cached_users 9\n");
  // A null function detaches the reader but leaves the series in the output at 0, with its first
  // help text. This has to happen before users goes out of scope, as the lambda holds a reference
  // to it.
  GaugeFunc("t_cached_users", "", {}, nullptr);  // the owner goes away
  EXPECT_EQ(familyText("t_cached_users"), "# HELP t_cached_users Users in the cache.\n# TYPE t_cached_users gauge\nt_cached_users 0\n");
}

TEST(Metrics, ReadFunctionsMayRegisterFigures) {
  // A read function that takes its owner's lock while the owner registers a
  // figure under it must not deadlock against the registry's lock.
  GaugeFunc("t_registering_reader", "", {}, [] {
    Counter("t_registered_while_rendering_total", "").Inc();
    return 1.0;
  });
  // One render must call the reader exactly once, or the count checked next would not be 1.
  Render();
  EXPECT_EQ(Counter("t_registered_while_rendering_total", "").Value(), 1u);
  // Without this, each later render in the process would call the reader again and raise the
  // counter.
  GaugeFunc("t_registering_reader", "", {}, nullptr);
}

TEST(Metrics, RejectsWhatPrometheusCannotRead) {
  struct Case {
    const char* what;
    // Wrapping the call defers the registration, so that it throws inside EXPECT_THROW and not
    // while the table is built.
    std::function<void()> registration;
  };
  // These two valid families are what the cases with a second kind and with other bounds collide
  // with.
  Counter("t_kind_total", "");
  Histogram("t_bounds_seconds", "", {}, {1, 2});
  // The three bad label cases share t_ok_total, a valid name that no call registers successfully,
  // so the check after the loop can tell whether a throw left a family behind.
  const Case cases[] = {
      {"empty name", [] { Counter("", ""); }},
      {"name with a dash", [] { Counter("t-dash", ""); }},
      {"name starting with a digit", [] { Gauge("1t", ""); }},
      {"label with a colon", [] { Counter("t_ok_total", "", {{"a:b", "x"}}); }},
      {"reserved label", [] { Counter("t_ok_total", "", {{"__name", "x"}}); }},
      {"repeated label", [] { Counter("t_ok_total", "", {{"a", "x"}, {"a", "y"}}); }},
      {"le on a histogram", [] { Histogram("t_h_seconds", "", {{"le", "1"}}); }},
      {"one name, two kinds", [] { Gauge("t_kind_total", ""); }},
      {"other bounds for a name", [] { Histogram("t_bounds_seconds", "", {{"a", "b"}}, {1, 3}); }},
      {"bounds not ascending", [] { Histogram("t_unsorted_seconds", "", {}, {2, 1}); }},
      {"infinite bound", [] { Histogram("t_inf_seconds", "", {}, {1, INFINITY}); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.registration(), std::invalid_argument) << c.what;
  EXPECT_EQ(familyText("t_ok_total"), "") << "a rejected registration leaves no family behind";
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  auto& calls = Counter("t_concurrent_total", "");
  auto& latency = Histogram("t_concurrent_seconds", "", {}, {0.5});
  constexpr int kThreads = 4, kEach = 200000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        calls.Inc();
        // Even threads observe 0.25, which falls under the 0.5 bound, and odd ones 1.0, which
        // counts only under +Inf. Two threads of each kind give cumulative counts of 400000 and
        // 800000.
        latency.Observe(t % 2 ? 1.0 : 0.25);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(latency.Count(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(latency.CumulativeCounts(), (std::vector<uint64_t>{kThreads / 2 * kEach, kThreads * kEach}));
  // Each pair of threads adds 1.25 per round, so the sum is 400000 * 1.25 = 500000. Multiples of a
  // quarter add without rounding, so the order in which threads interleave does not change it.
  EXPECT_DOUBLE_EQ(latency.Sum(), kThreads / 2 * kEach * 1.25);
}

TEST(Metrics, EverythingRendersAsValidText) {
  Counter("t_valid_total", "", {{"v", "\"\\\n"}}).Inc();
  Gauge("t_valid_nan", "").Set(NAN);
  Gauge("t_valid_inf", "").Set(-INFINITY);
  Histogram("t_valid_seconds", "").Observe(1e-7);
  // The text also holds families left by tests that ran earlier in this process, so their output
  // is checked as well.
  auto parsed = ParsePrometheusText(Render());
  EXPECT_EQ(parsed.problems, std::vector<std::string>{});
  // Indexing the map adds an empty string for a missing sample, so an absent series shows up as a
  // failed comparison.
  EXPECT_EQ(parsed.samples["t_valid_nan"], "NaN");
  EXPECT_EQ(parsed.samples["t_valid_inf"], "-Inf");
  EXPECT_EQ(parsed.samples["t_valid_seconds_bucket{le=\"0.0001\"}"], "1");
}

}  // namespace
}  // namespace hp::metrics
