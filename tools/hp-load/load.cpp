#include "hp-load/load.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "hp-load/frame_scanner.hpp"

namespace hp::load {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
constexpr int kMaxEvents = 256;

uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One connection and its K slots, each always holding one call in flight:
// a reply sends the slot's next call. Call number n of a connection goes out
// with sequence number n * K + slot, so a reply finds its slot by one
// division and numbers stay unique however replies are reordered.
struct Connection {
  int fd = -1;
  FrameScanner scanner;
  std::unique_ptr<uint64_t[]> seq;     // per slot: the number of its call in flight
  std::unique_ptr<uint64_t[]> sentAt;  // per slot: when its call was queued, ns
  uint64_t calls = 0;
  std::unique_ptr<uint8_t[]> out;  // queued request bytes not yet written: [outBegin, outEnd)
  size_t outCapacity = 0;
  size_t outBegin = 0;
  size_t outEnd = 0;
  bool writeArmed = false;  // waiting for EPOLLOUT
};

class Worker {
 public:
  // Sends `toSend` frames from `firstFrame` on, or for ever when it is SIZE_MAX.
  Worker(std::vector<int> fds, const RequestFrames& frames, const LoadOptions& options, size_t firstFrame,
         size_t toSend, uint64_t measureStart, uint64_t measureEnd)
      : frames_(frames),
        inflight_(static_cast<size_t>(options.inflight)),
        nextFrame_(firstFrame % frames.size()),
        toSend_(toSend),
        measureStart_(measureStart),
        measureEnd_(measureEnd),
        conns_(fds.size()),
        readBuffer_(std::make_unique_for_overwrite<uint8_t[]>(kReadSize)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
      Connection& c = conns_[i];
      c.fd = fds[i];
      c.seq = std::make_unique<uint64_t[]>(inflight_);
      c.sentAt = std::make_unique<uint64_t[]>(inflight_);
      // A slot sends again only once its reply is in, so at most K requests are queued.
      c.outCapacity = inflight_ * frames.MaxFrameSize();
      c.out = std::make_unique_for_overwrite<uint8_t[]>(c.outCapacity);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(c);
    }
  }
  ~Worker() {
    for (Connection& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    if (epoll_ >= 0) ::close(epoll_);
  }

  void Run() {
    uint64_t now = nowNs();
    for (Connection& c : conns_) {
      if (c.fd < 0) continue;
      for (size_t slot = 0; slot < inflight_; ++slot) queue(c, slot, now);
      flush(c);
    }
    epoll_event events[kMaxEvents];
    while (open_ > 0 && now < measureEnd_ && (toSend_ > 0 || waiting_ > 0)) {
      const int timeoutMs = static_cast<int>((measureEnd_ - now + 999'999) / 1'000'000);
      const int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        Connection& c = *static_cast<Connection*>(events[i].data.ptr);
        if (c.fd < 0) continue;  // failed earlier in this batch
        if (events[i].events & EPOLLOUT) flush(c);
        if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) receive(c);
      }
      now = nowNs();
    }
    finishedAt_ = now;
  }

  const LoadTotals& Totals() const { return totals_; }
  uint64_t FinishedAt() const { return finishedAt_; }

 private:
  // Reads once (the loop is level-triggered, so what is left is reported
  // again), settles every reply that completed and writes their successors
  // in one go.
  void receive(Connection& c) {
    const ssize_t n = ::recv(c.fd, readBuffer_.get(), kReadSize, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return fail(c);
    const uint64_t now = nowNs();
    const bool ok = c.scanner.Feed({readBuffer_.get(), static_cast<size_t>(n)},
                                   [&](const rpc::RpcHeader& header) { return settle(c, header, now); });
    if (!ok) return fail(c);
    flush(c);
  }

  bool settle(Connection& c, const rpc::RpcHeader& header, uint64_t now) {
    if (header.Kind() != rpc::MessageKind::Response || header.IsHeartbeat()) return true;  // not a call's reply
    const uint64_t seq = header.Seq();
    const size_t slot = seq % inflight_;
    if (c.seq[slot] != seq) return false;  // no such call: the stream cannot be trusted
    --waiting_;
    if (header.Status() != rpc::MessageStatus::Normal) ++totals_.errors;
    if (now >= measureStart_ && now < measureEnd_) {
      ++totals_.calls;
      totals_.latency.Record(now - c.sentAt[slot]);
    }
    return queue(c, slot, now);
  }

  // False when the request does not fit: only a peer that answers calls
  // whose requests have not been fully written yet can bring that about.
  bool queue(Connection& c, size_t slot, uint64_t now) {
    if (toSend_ == 0) return true;  // the slot stays idle
    if (toSend_ != SIZE_MAX) --toSend_;
    ++waiting_;
    const std::span<const uint8_t> frame = frames_[nextFrame_];
    if (++nextFrame_ == frames_.size()) nextFrame_ = 0;
    if (c.outCapacity - c.outEnd < frame.size()) {
      if (c.outCapacity - (c.outEnd - c.outBegin) < frame.size()) return false;
      std::memmove(c.out.get(), c.out.get() + c.outBegin, c.outEnd - c.outBegin);
      c.outEnd -= c.outBegin;
      c.outBegin = 0;
    }
    uint8_t* at = c.out.get() + c.outEnd;
    std::memcpy(at, frame.data(), frame.size());
    rpc::RpcHeader header(frame.first<rpc::RpcHeader::kSize>());
    header.SetSeq(c.calls++ * inflight_ + slot);
    std::memcpy(at, header.Bytes().data(), rpc::RpcHeader::kSize);
    c.outEnd += frame.size();
    c.seq[slot] = header.Seq();
    c.sentAt[slot] = now;
    return true;
  }

  void flush(Connection& c) {
    while (c.outBegin < c.outEnd) {
      const ssize_t n = ::send(c.fd, c.out.get() + c.outBegin, c.outEnd - c.outBegin, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return armWrite(c, true);
      if (n < 0) return fail(c);
      c.outBegin += static_cast<size_t>(n);
    }
    c.outBegin = c.outEnd = 0;
    armWrite(c, false);
  }

  void armWrite(Connection& c, bool on) {
    if (c.writeArmed == on) return;
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return fail(c);
    c.writeArmed = on;
  }

  void fail(Connection& c) {
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    ++totals_.failedConnections;
    --open_;
  }

  const RequestFrames& frames_;
  const size_t inflight_;
  size_t nextFrame_;
  size_t toSend_;       // frames still to send; SIZE_MAX: no end
  size_t waiting_ = 0;  // calls sent and not yet answered
  uint64_t finishedAt_ = 0;
  const uint64_t measureStart_;
  const uint64_t measureEnd_;
  std::vector<Connection> conns_;
  size_t open_ = conns_.size();
  std::unique_ptr<uint8_t[]> readBuffer_;
  int epoll_ = -1;
  LoadTotals totals_;
};

}  // namespace

LoadTotals RunLoad(std::vector<int> fds, const RequestFrames& frames, const LoadOptions& options) {
  const size_t threads = std::max<size_t>(1, std::min<size_t>(options.threads, fds.size()));
  std::vector<std::vector<int>> shares(threads);
  for (size_t i = 0; i < fds.size(); ++i) shares[i % threads].push_back(fds[i]);

  const uint64_t warmup = options.eachOnce ? 0 : static_cast<uint64_t>(options.warmup.count());
  const uint64_t measureStart = nowNs() + warmup;
  const uint64_t measureEnd = measureStart + static_cast<uint64_t>(options.duration.count());
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t t = 0; t < threads; ++t) {
    const size_t first = t * frames.size() / threads;
    const size_t toSend = options.eachOnce ? (t + 1) * frames.size() / threads - first : SIZE_MAX;
    workers.push_back(
        std::make_unique<Worker>(std::move(shares[t]), frames, options, first, toSend, measureStart, measureEnd));
  }
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->Run(); });
  for (auto& t : running) t.join();

  LoadTotals totals;
  for (const auto& w : workers) {
    totals.calls += w->Totals().calls;
    totals.errors += w->Totals().errors;
    totals.failedConnections += w->Totals().failedConnections;
    totals.latency.Merge(w->Totals().latency);
    if (options.eachOnce)
      totals.measured = std::max(totals.measured, std::chrono::nanoseconds(w->FinishedAt() - measureStart));
  }
  if (!options.eachOnce) totals.measured = options.duration;
  return totals;
}

}  // namespace hp::load
