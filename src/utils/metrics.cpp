/*
 * Keeps counters, gauges and histograms in one registry, as families by name and then as series by
 * sorted labels, and writes them out as Prometheus text. Registration runs under the registry's
 * mutex: it checks the name and labels, finds or creates the family, then finds or creates the
 * series and returns a reference to it. Updates through that reference take no lock; counters and
 * histograms add to the calling thread's shard, and reads add up the shards. Render collects
 * pointers under the mutex and formats after releasing it, which works because series keep their
 * addresses.
 */
#include "utils/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace hp::metrics {
namespace detail {
namespace {

// Twice the cores, so threads that come and go seldom share a shard.
size_t shardCount() {
  // A power of two, so that count - 1 works as the mask in Mine. Six hardware threads give 12,
  // rounded up to 16; an unknown count, reported as 0, is clamped to 2.
  static const size_t n = std::bit_ceil(std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 2, 64));
  return n;
}

}  // namespace

// The stride rounds up to whole lines of 8 words, so no two shards share one: width 18 takes 24
// words, or 3 lines. make_unique value-initialises the array, so every word starts at zero.
Shards::Shards(size_t width)
    : stride_((width + 7) / 8 * 8),
      mask_(shardCount() - 1),
      lines_(std::make_unique<CacheLine[]>(shardCount() * stride_ / 8)) {}

// Not a snapshot: additions made during the loop may or may not be included.
uint64_t Shards::Total(size_t word) const {
  uint64_t total = 0;
  for (size_t s = 0; s <= mask_; ++s) total += at(s, word).load(std::memory_order_relaxed);
  return total;
}

void Shards::AddDouble(size_t word, double value) {
  // Only this thread's shard: the exchange fails only when another thread shares the slot.
  auto& cell = Mine(word);
  uint64_t old = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads `old` with the current bits, so the sum is recomputed from them on
  // the next try.
  while (!cell.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + value),
                                     std::memory_order_relaxed)) {
  }
}

double Shards::TotalDouble(size_t word) const {
  double total = 0;
  // A shard never written holds zero bits, which read as 0.0 and leave the sum unchanged.
  for (size_t s = 0; s <= mask_; ++s) total += std::bit_cast<double>(at(s, word).load(std::memory_order_relaxed));
  return total;
}

}  // namespace detail

// Two words beyond the bounds: word 0 for the sum and the last one for observations above every
// bound. The size is read from bounds_, which is initialised first, not from the moved-from
// parameter.
HistogramMetric::HistogramMetric(std::vector<double> bounds)
    : bounds_(std::move(bounds)), shards_(bounds_.size() + 2) {}

void HistogramMetric::Observe(double value) {
  // The first bound not below the value makes upper bounds inclusive: with bounds 0.1 and 0.25,
  // 0.1 goes to bucket 0, 0.2 to bucket 1, and 0.3 to index 2, the "+Inf" bucket.
  size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  shards_.Mine(1 + bucket).fetch_add(1, std::memory_order_relaxed);
  shards_.AddDouble(0, value);
}

std::vector<uint64_t> HistogramMetric::CumulativeCounts() const {
  std::vector<uint64_t> counts(bounds_.size() + 1);
  uint64_t running = 0;
  // Buckets are stored separately and summed here, so an observation costs one bucket increment:
  // stored 2, 0, 3 becomes 2, 2, 5.
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = running += shards_.Total(1 + i);
  return counts;
}

uint64_t HistogramMetric::Count() const { return CumulativeCounts().back(); }
double HistogramMetric::Sum() const { return shards_.TotalDouble(0); }

const std::vector<double>& DefaultLatencyBuckets() {
  static const std::vector<double> bounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
  return bounds;
}

namespace {

enum class Kind { counter, gauge, histogram };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::counter: return "counter";
    case Kind::gauge: return "gauge";
    case Kind::histogram: return "histogram";
  }
  return "untyped";
}

struct GaugeSeries {
  GaugeMetric gauge;
  // When empty, the gauge's stored value is rendered.
  std::function<double()> read;  // guarded by Registry::mu
};

// One name: its help, kind and series. Series are never removed, so their
// addresses stay valid for the life of the process.
struct Family {
  // Decides which one of the three maps below is filled; family() refuses a request for another
  // kind.
  Kind kind;
  std::string help;
  std::vector<double> bounds;  // histograms
  std::map<Labels, std::unique_ptr<CounterMetric>> counters;
  std::map<Labels, std::unique_ptr<GaugeSeries>> gauges;
  std::map<Labels, std::unique_ptr<HistogramMetric>> histograms;
};

struct Registry {
  std::mutex mu;  // guards families and the gauges' read functions
  // Map nodes do not move on insertion, so Render can keep pointers to names and families after
  // unlocking.
  std::map<std::string, Family> families;
};

// Never destroyed: handles are used by threads that may outlive static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool validName(const std::string& s, bool colons) {
  // The cast matters: isalpha and isdigit are undefined for negative char values.
  auto head = [&](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colons && c == ':'); };
  if (s.empty() || !head(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return head(c) || std::isdigit(static_cast<unsigned char>(c)); });
}

// Labels sorted by name, so one series has one key whatever the order given.
Labels normalise(const std::string& name, Labels labels, Kind kind) {
  if (!validName(name, true)) throw std::invalid_argument("metrics: invalid name \"" + name + "\"");
  // Sorting also puts equal names side by side, so the loop finds duplicates by looking at the
  // previous label only.
  std::sort(labels.begin(), labels.end());
  for (size_t i = 0; i < labels.size(); ++i) {
    const std::string& l = labels[i].first;
    // A histogram's "le" is taken by the bucket bound that renderHistogram adds, and Prometheus
    // reserves names starting with "__" for internal use.
    if (!validName(l, false) || l.starts_with("__") || (kind == Kind::histogram && l == "le") ||
        (i > 0 && labels[i - 1].first == l)) {
      throw std::invalid_argument("metrics: invalid label \"" + l + "\" of " + name);
    }
  }
  return labels;
}

// The caller holds Registry::mu. For a known name try_emplace changes nothing, so the first help
// text stays.
Family& family(const std::string& name, const std::string& help, Kind kind) {
  auto [it, created] = registry().families.try_emplace(name, Family{kind, help, {}, {}, {}, {}});
  if (it->second.kind != kind) {
    throw std::invalid_argument("metrics: " + name + " is already a " + kindName(it->second.kind));
  }
  return it->second;
}

template <class T, class... Args>
T& series(std::map<Labels, std::unique_ptr<T>>& m, Labels key, Args&&... args) {
  // A new key gets a null pointer, which marks the series as still to be built; for a known key
  // `args` go unused.
  auto& slot = m[std::move(key)];
  if (!slot) slot = std::make_unique<T>(std::forward<Args>(args)...);
  return *slot;
}

// Shared by Gauge and GaugeFunc, so both reach the same series whichever runs first. The caller
// holds Registry::mu.
GaugeSeries& gaugeSeries(const std::string& name, const std::string& help, const Labels& labels) {
  Labels key = normalise(name, labels, Kind::gauge);
  return series(family(name, help, Kind::gauge).gauges, std::move(key));
}

// Label values and help texts escape the backslash and the line feed; label
// values also the double quote.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  // Spelled out because fmt would print "inf", not the signed form used here.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// {a="x",le="0.5"} or nothing.
std::string labelText(const Labels& labels, const char* le = nullptr) {
  // A null `le` means no bucket label; an unlabelled bucket line still needs its braces.
  if (labels.empty() && !le) return "";
  std::string out = "{";
  // A size above 1 means a label already follows the brace, so a comma is due.
  for (const auto& [k, v] : labels) out += fmt::format("{}{}=\"{}\"", out.size() > 1 ? "," : "", k, escape(v, true));
  if (le) out += fmt::format("{}le=\"{}\"", out.size() > 1 ? "," : "", le);
  return out + "}";
}

void renderHistogram(std::string& out, const std::string& name, const Labels& labels, const HistogramMetric& h) {
  // Read once, so the "+Inf" bucket and _count agree even while observations arrive. The sum is
  // read separately and may include slightly different observations.
  std::vector<uint64_t> counts = h.CumulativeCounts();
  for (size_t i = 0; i < counts.size(); ++i) {
    std::string le = i < h.Bounds().size() ? number(h.Bounds()[i]) : "+Inf";
    out += fmt::format("{}_bucket{} {}\n", name, labelText(labels, le.c_str()), counts[i]);
  }
  out += fmt::format("{}_sum{} {}\n", name, labelText(labels), number(h.Sum()));
  out += fmt::format("{}_count{} {}\n", name, labelText(labels), counts.back());
}

}  // namespace

CounterMetric& Counter(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(registry().mu);
  // Runs before family(), so an invalid name or label throws without leaving an empty family
  // behind.
  Labels key = normalise(name, labels, Kind::counter);
  return series(family(name, help, Kind::counter).counters, std::move(key));
}

GaugeMetric& Gauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(registry().mu);
  return gaugeSeries(name, help, labels).gauge;
}

HistogramMetric& Histogram(const std::string& name, const std::string& help, const Labels& labels,
                           const std::vector<double>& bounds) {
  // With less_equal, a bound equal to the one before it also counts as out of order, so 1, 1, 2 is
  // refused.
  if (!std::is_sorted(bounds.begin(), bounds.end(), std::less_equal<>()) ||
      std::any_of(bounds.begin(), bounds.end(), [](double b) { return !std::isfinite(b); })) {
    throw std::invalid_argument("metrics: bounds of " + name + " must be finite and strictly ascending");
  }
  std::lock_guard lock(registry().mu);
  Labels key = normalise(name, labels, Kind::histogram);
  Family& f = family(name, help, Kind::histogram);
  // No series yet means this call sets the family's bounds; later calls must pass equal ones, even
  // for labels already registered.
  if (f.histograms.empty()) f.bounds = bounds;
  if (f.bounds != bounds) throw std::invalid_argument("metrics: " + name + " registered with other bounds");
  return series(f.histograms, std::move(key), bounds);
}

void GaugeFunc(const std::string& name, const std::string& help, const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(registry().mu);
  gaugeSeries(name, help, labels).read = std::move(read);
}

std::string Render() {
  // Take the series under the lock, read them after it: read functions may
  // take locks of their owners, which may be registering figures meanwhile.
  struct GaugeRead {
    const Labels* labels;
    const GaugeMetric* gauge;
    // A copy, because GaugeFunc may replace the original once the lock is released.
    std::function<double()> read;
  };
  struct Item {
    const std::string* name;
    const Family* family;  // its kind and help never change
    std::vector<std::pair<const Labels*, const CounterMetric*>> counters;
    std::vector<GaugeRead> gauges;
    std::vector<std::pair<const Labels*, const HistogramMetric*>> histograms;
  };
  std::vector<Item> items;
  {
    // Held for this block only; the values themselves are read later, from atomics or through the
    // copied functions.
    std::lock_guard lock(registry().mu);
    for (const auto& [name, f] : registry().families) {
      Item& item = items.emplace_back(Item{&name, &f, {}, {}, {}});
      for (const auto& [labels, c] : f.counters) item.counters.emplace_back(&labels, c.get());
      for (const auto& [labels, g] : f.gauges) item.gauges.push_back({&labels, &g->gauge, g->read});
      for (const auto& [labels, h] : f.histograms) item.histograms.emplace_back(&labels, h.get());
    }
  }
  std::string out;
  for (const Item& item : items) {
    const std::string& name = *item.name;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape(item.family->help, false), name,
                       kindName(item.family->kind));
    for (const auto& [labels, c] : item.counters) out += fmt::format("{}{} {}\n", name, labelText(*labels), c->Value());
    for (const GaugeRead& g : item.gauges) {
      out += fmt::format("{}{} {}\n", name, labelText(*g.labels), number(g.read ? g.read() : g.gauge->Value()));
    }
    for (const auto& [labels, h] : item.histograms) renderHistogram(out, name, *labels, *h);
  }
  return out;
}

}  // namespace hp::metrics
