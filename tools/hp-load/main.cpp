// hp-load: a load generator for the native RPC protocol. It keeps a fixed
// number of calls in flight on each of its connections and prints calls per
// second, latency percentiles and failures.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hp-load/check.hpp"
#include "hp-load/load.hpp"
#include "hp-load/request_frames.hpp"
#include "hp-load/socket.hpp"

namespace {

using namespace hp::load;

constexpr char kUsage[] =
    "usage: hp-load --addr HOST:PORT[,HOST:PORT...] [options]\n"
    "  (with several addresses, the connections go to each in turn)\n"
    "  --connections C  connections to open (default 1)\n"
    "  --inflight K     calls kept in flight on each connection (default 1)\n"
    "  --threads T      event-loop threads sharing the connections (default 1)\n"
    "  --duration S     seconds measured (default 5)\n"
    "  --warmup S       seconds of calls before measuring (default 1)\n"
    "  --service NAME   service called (default highly_profitable)\n"
    "  --method NAME    method called (default SayHello)\n"
    "  --name TEXT      the request's Name (default abc)\n"
    "  --user ID        the request's UserId (default 1001)\n"
    "  --users N        cycle UserId over N ids from --user-base instead (N up to 1000000)\n"
    "  --user-base ID   first id of --users (default 1)\n"
    "  --each-once      call once for each of the --users ids (first loads), then stop;\n"
    "                   --duration bounds the run\n"
    "  --json           print the summary as one JSON object\n"
    "  --check          make one call, decode its reply fully and print it\n";

constexpr int64_t kMaxUsers = 1'000'000;  // every id's frame is encoded up front

struct Args {
  std::string addr;
  int connections = 1;
  int inflight = 1;
  int threads = 1;
  double duration = 5;
  double warmup = 1;
  std::string service = "highly_profitable";
  std::string method = "SayHello";
  std::string name = "abc";
  int64_t user = 1001;
  int64_t users = 0;  // 0: always --user
  int64_t userBase = 1;
  bool json = false;
  bool check = false;
  bool eachOnce = false;
};

// A setter for a number option that accepts values from `low` to `high`.
template <class T>
std::function<bool(const char*)> number(T& out, T low, T high = std::numeric_limits<T>::max()) {
  // The text must be used up whole, so "5" passes but "5x" and an empty string do not. A number
  // out of range has already been written to `out` when it is refused, so a refusal has to end the
  // parse.
  return [&out, low, high](const char* text) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && ptr == end && out >= low && out <= high;
  };
}

// Accepts the empty string too; parseArgs tests only --addr for being empty.
std::function<bool(const char*)> text(std::string& out) {
  return [&out](const char* value) {
    out = value;
    return true;
  };
}

std::optional<Args> parseArgs(int argc, char** argv) {
  Args a;
  // The setters hold references into `a` and write straight to it, so when an option is repeated
  // the last value wins.
  const std::map<std::string_view, std::function<bool(const char*)>> valued = {
      {"--addr", text(a.addr)},
      {"--connections", number(a.connections, 1)},
      {"--inflight", number(a.inflight, 1)},
      {"--threads", number(a.threads, 1)},
      {"--duration", number(a.duration, 1e-3)},
      {"--warmup", number(a.warmup, 0.0)},
      {"--service", text(a.service)},
      {"--method", text(a.method)},
      {"--name", text(a.name)},
      {"--user", number(a.user, std::numeric_limits<int64_t>::min())},
      {"--users", number(a.users, int64_t{1}, kMaxUsers)},
      {"--user-base", number(a.userBase, std::numeric_limits<int64_t>::min())},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "--check") {
      a.check = true;
    } else if (arg == "--each-once") {
      a.eachOnce = true;
    } else if (auto set = valued.find(arg); set == valued.end() || i + 1 == argc || !set->second(argv[++i])) {
      // Reached for an unknown option, for one that comes last and so has no value, and for a
      // value its setter refuses. The tests run in that order and only the last one moves `i` on,
      // so argv is not read past its end.
      return std::nullopt;
    }
  }
  // --users cannot be given as 0, so 0 here means the option is absent, and --each-once needs it
  // to know which ids to call.
  if (a.addr.empty() || (a.eachOnce && a.users == 0)) return std::nullopt;
  return a;
}

// Keeps fractions: 1.5 becomes 1'500'000'000 ns.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

double micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

void report(const Args& a, const LoadTotals& t) {
  // With --each-once the span ends when the last worker finishes; otherwise it is the requested
  // duration.
  const double span = std::chrono::duration<double>(t.measured).count();
  // When no connection was opened the totals keep their defaults and the span is 0, so the guard
  // avoids dividing by it. Otherwise 10000 calls over 5 s give 2000.
  const double rate = span > 0 ? static_cast<double>(t.calls) / span : 0;
  const double p50 = micros(t.latency.Quantile(0.5));
  const double p99 = micros(t.latency.Quantile(0.99));
  const double p999 = micros(t.latency.Quantile(0.999));
  if (a.json) {
    // ordered_json prints the keys in the order written here; the plain json type would sort them.
    nlohmann::ordered_json j = {
        {"addr", a.addr},         {"service", a.service},
        {"method", a.method},     {"connections", a.connections},
        {"inflight", a.inflight}, {"threads", a.threads},
        {"seconds", span},  {"calls", t.calls},
        {"calls_per_sec", rate},  {"p50_us", p50},
        {"p99_us", p99},          {"p999_us", p999},
        {"errors", t.errors},     {"failed_connections", t.failedConnections},
    };
    fmt::print("{}\n", j.dump());
  } else {
    fmt::print(
        "{} {}.{} {}x{} threads {}: {:.0f} calls/s ({} calls in {:g} s), latency p50 {:.1f} us p99 {:.1f} us "
        "p99.9 {:.1f} us, errors {}, failed connections {}\n",
        a.addr, a.service, a.method, a.connections, a.inflight, a.threads, rate, t.calls, span, p50, p99, p999,
        t.errors, t.failedConnections);
  }
  std::fflush(stdout);
}

}  // namespace

// Status 2 means a bad option, address or request, found before connecting. Status 1 means that no
// connection could be opened or that the --check call failed. A load run gives 0 even if some
// calls or connections failed, so a script has to read the counts in the summary.
int main(int argc, char** argv) {
  const std::optional<Args> args = parseArgs(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Args& a = *args;
  // Several addresses (comma-separated): connection i goes to the i-th in turn.
  std::vector<Endpoint> endpoints;
  hp::Error badAddr;
  // Without a further comma, find gives npos and min turns it into the end of the string. For
  // "a:1,b:2" the pieces start at 0 and 4, then `from` becomes 8, past the size of 7. The <= lets
  // a trailing comma yield a last, empty piece, which goes to ParseEndpoint like the others.
  for (size_t from = 0; from <= a.addr.size();) {
    const size_t to = std::min(a.addr.find(',', from), a.addr.size());
    hp::Result<Endpoint> parsed = ParseEndpoint(a.addr.substr(from, to - from));
    if (!parsed.ok() && !badAddr) badAddr = parsed.error();
    if (parsed.ok()) endpoints.push_back(parsed.value());
    from = to + 1;
  }
  const int64_t firstUser = a.users ? a.userBase : a.user;
  hp::Result<RequestFrames> frames =
      RequestFrames::Make(a.service, a.method, a.name, firstUser, a.users ? static_cast<size_t>(a.users) : 1);
  // An address error is reported ahead of a frame error. Past this loop every piece of the list
  // has parsed and there is at least one, so `endpoints` is not empty for the index and the modulo
  // below.
  for (const hp::Error* err : std::initializer_list<const hp::Error*>{&badAddr, &frames.error()}) {
    if (*err) {
      fmt::print(stderr, "hp-load: {}\n", err->message());
      return 2;
    }
  }
  // Uses the first address and the first user id only, whatever --connections and --users say.
  if (a.check) return CheckOnce(endpoints[0], frames.value()[0]);

  std::vector<int> fds;
  uint64_t connectFailures = 0;
  for (int i = 0; i < a.connections; ++i) {
    // Five connections over two addresses give three to the first and two to the second.
    hp::Result<int> fd = ConnectTcp(endpoints[static_cast<size_t>(i) % endpoints.size()]);
    if (fd.ok()) {
      fds.push_back(fd.value());
    } else if (connectFailures++ == 0) {
      // Only the first failure is printed; later ones are just counted.
      fmt::print(stderr, "hp-load: {}\n", fd.error().message());
    }
  }
  // Noted now because the vector is moved into RunLoad.
  const bool none = fds.empty();
  LoadTotals totals;
  // The braces fill LoadOptions by position, so their order must follow the struct's fields.
  if (!none)
    totals = RunLoad(std::move(fds), frames.value(),
                     {a.inflight, a.threads, seconds(a.warmup), seconds(a.duration), a.eachOnce});
  // Added after the run, because RunLoad's result replaces `totals` as a whole.
  totals.failedConnections += connectFailures;
  report(a, totals);
  return none ? 1 : 0;
}
