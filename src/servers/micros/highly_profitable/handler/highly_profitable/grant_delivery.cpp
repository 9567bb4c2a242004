/*
 * Carries grants and notifications to their peers, using a journal to know after a crash which of
 * them may be sent again. Entries are first journaled by record, then either released or
 * cancelled; a released one gets a deliver coroutine that marks it sent, calls the peer and
 * journals the outcome. A request is repeated only after a failure known to have had no effect,
 * while a doubtful outcome is left to an operator. Entries found in the journal by start or
 * scanLoop pass through planRestart first. All three ways into deliver must win claim for the id,
 * which keeps two coroutines from working on one entry.
 */
#include "servers/micros/highly_profitable/handler/highly_profitable/grant_delivery.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "rpc/client.hpp"
#include "rpc/runtime.hpp"
#include "servers/common/log_types.hpp"
#include "servers/micros/highly_profitable/journal/operator_view.hpp"
#include "servers/micros/item_inventory/proto/item_inventory.hpp"
#include "servers/micros/notification/proto/notification.hpp"
#include "utils/json.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable {

namespace {

using journal::entryKind;
using journal::entryState;
using journal::journalFile;
using proto::ItemPack;

constexpr const char* kAwardDesc = "highly profitable award";
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr size_t kPageLimit = 1000;  // entries on one page
// Both start and the destructor register under this name, the latter with an empty function, so
// they have to share one spelling.
constexpr const char* kOldestMetric = "hp_grant_journal_oldest_undelivered_seconds";

// The oldest entry waiting for delivery as of the last scan (its created
// time); 0: none. One journal per process.
std::atomic<int64_t> oldestWaitingMs{0};

metrics::CounterMetric& byKind(const char* name, const char* help, entryKind kind) {
  return metrics::Counter(name, help, {{"kind", std::string(journal::kindName(kind))}});
}
metrics::CounterMetric& deliveries(entryKind kind) {
  return byKind("hp_grant_journal_deliveries_total", "Grants and notifications the peer carried out.", kind);
}
metrics::CounterMetric& retries(entryKind kind) {
  return byKind("hp_grant_journal_retries_total", "Attempts of grants and notifications after their first.", kind);
}
metrics::CounterMetric& failedAttempts(entryKind kind) {
  return byKind("hp_grant_journal_failed_attempts_total",
                "Attempts of grants and notifications the peer refused, or that could not be sent.", kind);
}

// How an entry is named in the log.
std::string describe(int64_t id, const journal::newEntry& e) {
  return fmt::format("entry[{}] userId[{}] {} {} stage[{}]", id, e.userId, e.operation, journal::kindName(e.kind),
                     e.schedule);
}

void logDoubt(const journal::journalEntry& e, std::string_view why) {
  log::Error("highly_profitable.grantDelivery entry[%d] userId[%d] %s %s stage[%d] in doubt: %s; check the peer, then "
             "settle it with hpctl grants resolve %d delivered|resend|cancel",
             e.id, e.userId, e.operation, e.kind, e.schedule, why, e.id);
}

}  // namespace

// The body is the item list as JSON, which planRestart and send read back; a notification's body
// is its plain text and is never parsed.
journal::newEntry grantEntry(int64_t userId, const List<ItemPack>& items, std::string_view operation,
                             int64_t schedule) {
  journal::newEntry e{entryKind::grant, userId, std::string(operation), schedule, {}};
  utils::WriteJSON(items, e.body);  // cannot fail: numbers only
  return e;
}

journal::newEntry notificationEntry(int64_t userId, std::string text, std::string_view operation, int64_t schedule) {
  return journal::newEntry{entryKind::notification, userId, std::string(operation), schedule, std::move(text)};
}

namespace {
restartStep doubtStep(std::string why) { return {restartStep::action::doubt, std::move(why), {}}; }
}  // namespace

// Depends on the entry alone, so start can ask twice about the same entry and get the same answer.
restartStep planRestart(const journal::journalEntry& e) {
  const auto state = journal::parseState(e.state);
  const auto kind = journal::parseKind(e.kind);
  // A state or kind that does not parse gives no ground for sending or dropping the entry, so it
  // goes to an operator.
  if (!state || !kind) {
    return doubtStep(fmt::format("state \"{}\" or kind \"{}\" unknown to this version", e.state, e.kind));
  }
  if (*kind == entryKind::grant) {
    // Read only to see that it can be; the step carries the body unchanged and send reads it
    // again.
    List<ItemPack> items;
    if (Error err = utils::ReadJSON(e.body, items)) {
      return doubtStep(fmt::format("its items do not read: {}", err));
    }
  }
  switch (*state) {
    case entryState::sent: return doubtStep("sent and not answered when the process ended");
    case entryState::recording:
      return doubtStep(
          "its record's write was unresolved when the process ended: nothing is owed unless the stored record shows "
          "the stage activated or claimed");
    case entryState::pending:
    case entryState::retrying:
      // A retrying entry's last attempt failed without effect, so sending it again cannot grant
      // twice.
      return {restartStep::action::send, "", {*kind, e.userId, e.operation, e.schedule, e.body}};
    // Delivered, cancelled and in-doubt entries end here: there is nothing to send and no new
    // doubt to note.
    default: return {};
  }
}

Result<std::shared_ptr<grantDelivery>> grantDelivery::Open(deliveryOptions options) {
  // The path is a field of options, so the journal is opened before options is moved away.
  auto journal = journal::grantJournal::Open(options.journalFile);
  if (!journal.ok()) return journal.error();
  // The object has to be owned by a shared_ptr, because start and release call shared_from_this.
  return std::shared_ptr<grantDelivery>(new grantDelivery(std::move(options), std::move(journal.value())));
}

// The wait function is taken from options_, as the parameter has been moved from by then; options_
// must therefore stay declared before sends_. The settle time is 0 because sends_ only counts
// requests and waits between retries here.
grantDelivery::grantDelivery(deliveryOptions options, std::unique_ptr<journal::grantJournal> journal)
    : options_(std::move(options)),
      journal_(std::move(journal)),
      sends_(std::make_shared<backgroundWork>(options_.sleep, std::chrono::milliseconds(0))) {}

grantDelivery::~grantDelivery() { metrics::GaugeFunc(kOldestMetric, "", {}, {}); }

Error grantDelivery::start() {
  // Every series shows from the start, at 0, so that a rule on its increase
  // sees the first event.
  for (entryKind kind : {entryKind::grant, entryKind::notification}) {
    deliveries(kind);
    retries(kind);
    failedAttempts(kind);
  }
  std::vector<journal::journalEntry> left;
  journal::journalSummary summary;
  // The captures by reference hold because commitNow returns only once the job has run.
  Error read = journal_->commitNow([&left, &summary](journalFile& file) -> Error {
    auto unfinished = file.unfinished();
    if (!unfinished.ok()) return unfinished.error();
    left = std::move(unfinished.value());
    const int64_t now = journal::nowMs();
    for (journal::journalEntry& e : left) {
      const restartStep step = planRestart(e);
      if (step.what != restartStep::action::doubt) continue;
      // Changes the journal but not e, which keeps its old state; planRestart below therefore
      // answers doubt again and the entry is not sent.
      if (Error err = file.set(e.id, entryState::inDoubt, step.why, now)) return err;
      logDoubt(e, step.why);
    }
    // Counted after the marks above, so the first metrics already include the new doubts.
    auto counted = file.summary();
    if (!counted.ok()) return counted.error();
    summary = counted.value();
    return Error();
  });
  if (read) return read;
  scanned(summary);

  metrics::GaugeFunc(kOldestMetric, "Age of the oldest grant or notification waiting for delivery; 0 when none.", {},
                     [] {
                       const int64_t oldest = oldestWaitingMs.load(std::memory_order_relaxed);
                       // Waiting since 10000 ms with the clock at 12500 gives 2.5 seconds; a clock
                       // set back gives 0 and not a negative age.
                       return oldest == 0 ? 0.0 : std::max<int64_t>(0, journal::nowMs() - oldest) / 1000.0;
                     });
  for (const journal::journalEntry& e : left) {
    restartStep step = planRestart(e);
    // The claim is tried only for an entry to be sent, since nothing would give back the id of any
    // other.
    if (step.what != restartStep::action::send || !claim(e.id)) continue;
    rpc::Detach(deliver(shared_from_this(), journaledEffect{e.id, std::move(step.entry)}, e.attempts, false));
  }
  // The loop gets a weak pointer so that it does not keep the object alive for good; a running
  // deliver holds a shared one.
  rpc::Detach(scanLoop(weak_from_this()));
  return Error();
}

// Gives back each entry with its journal id, or an error and no effects when the commit fails. The
// job refers to entries and ids in this coroutine's frame, so the commit has to be awaited before
// either is moved or goes away.
rpc::Task<Result<std::vector<journaledEffect>>> grantDelivery::record(std::vector<journal::newEntry> entries) {
  std::vector<int64_t> ids;
  auto write = journal_->commit([&entries, &ids](journalFile& file) -> Error {
    auto added = file.add(entries, journal::nowMs());
    if (!added.ok()) return added.error();
    ids = std::move(added.value());
    return Error();
  });
  if (Error err = co_await std::move(write)) co_return err;
  std::vector<journaledEffect> out;
  out.reserve(ids.size());
  // Pairs by position, which relies on add returning the ids in the order of the entries.
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], std::move(entries[i])});
  co_return out;
}

// For effects whose record has been stored and whose entries still say recording. That state is
// what lets the first request leave before its sent mark is on disk; from pending, a crash at that
// moment would lead to a second send.
void grantDelivery::release(std::vector<journaledEffect> effects) {
  for (journaledEffect& effect : effects) {
    if (!claim(effect.id)) continue;
    rpc::Detach(deliver(shared_from_this(), std::move(effect), 0, true));
  }
}

// Takes no claim, so it is for effects that were not released. Nothing waits for the write: if the
// process ends first, the entry still says recording and the next start puts it in doubt instead
// of sending it.
void grantDelivery::cancel(const std::vector<journaledEffect>& effects, std::string_view why) {
  for (const journaledEffect& effect : effects) {
    journal_->post(
        [id = effect.id, why = std::string(why)](journalFile& file) {
          // The job may run after this call has returned, so it owns copies of the id and the
          // reason.
          return file.set(id, entryState::cancelled, why, journal::nowMs());
        },
        fmt::format("cancellation of {}", describe(effect.id, effect.entry)));
  }
}

bool grantDelivery::claim(int64_t id) {
  std::lock_guard lock(mu_);
  // True for the first caller only; whoever gets true must see to it that unclaim follows, or
  // later scans pass the id over.
  return working_.insert(id).second;
}

void grantDelivery::unclaim(int64_t id) {
  std::lock_guard lock(mu_);
  working_.erase(id);
}

// The entry is held by reference across the wait for the peer, so the caller has to keep it alive
// until the result is in.
rpc::Task<rpc::Effect> grantDelivery::send(const journal::newEntry& entry) {
  if (entry.kind == entryKind::notification) {
    auto add = notification::proto::AddNotification(entry.userId, notification::proto::Notification_HighlyProfitableChage,
                                                    entry.body);
    co_return co_await std::move(add);
  }
  List<ItemPack> items;
  // Reported as in doubt because deliver retries plain failures, and this body would read no
  // better the next time.
  if (Error err = utils::ReadJSON(entry.body, items)) {
    // Never sent; what it should have granted needs an operator's eyes.
    co_return rpc::Effect{Error(fmt::format("its items do not read: {}", err)), true};
  }
  auto add = item_inventory::proto::AddItems(entry.userId, std::move(items), kAwardDesc,
                                             common::LOGTYPE_HIGHLY_PROFITABLE_AWARD);
  co_return co_await std::move(add);
}

// The caller must have claimed the id; every way out of the loop leads to the one unclaim at the
// end. Taking self by value keeps the object alive while the detached coroutine runs. Only a plain
// failure goes round the loop again.
rpc::Task<void> grantDelivery::deliver(std::shared_ptr<grantDelivery> self, journaledEffect effect, int64_t attempts,
                                       bool firstAfterRecord) {
  const int64_t id = effect.id;
  const journal::newEntry& entry = effect.entry;
  const std::string name = describe(id, entry);
  std::chrono::milliseconds delay = kFirstRetry;
  bool waitForDisk = !firstAfterRecord;
  for (;;) {
    // Before a request goes out its entry says sent: a process that ends
    // with it out leaves it in doubt, never sent twice. Right after its record
    // was stored the entry says recording, which a start also takes as in
    // doubt, so that first request need not wait for the disk.
    auto markSent = [id](journalFile& file) { return file.set(id, entryState::sent, "", journal::nowMs(), true); };
    if (waitForDisk) {
      auto marked = self->journal_->commit(markSent);
      // If the mark did not reach the disk, a crash after the request could lead a later start to
      // send it a second time, so nothing goes out.
      if (Error err = co_await std::move(marked)) {
        log::Error("highly_profitable.grantDelivery %s not sent, left for the next start: the journal: %v", name, err);
        break;
      }
    } else {
      // Relies on the journal running its jobs in order: the outcome posted further down has to
      // land after this mark, or a delivered entry would end up as sent.
      self->journal_->post(markSent, fmt::format("sending of {}", name));
    }
    ++attempts;
    // Attempts carry over from the journal, so an entry taken up after two earlier attempts counts
    // as a retry on its first request here.
    if (attempts > 1) retries(entry.kind).Inc();
    // Only the time a request is out is counted. A wait between retries does not hold up Drain,
    // since the next start can send a retrying entry again.
    self->sends_->started();
    auto request = send(entry);
    rpc::Effect outcome = co_await std::move(request);
    self->sends_->finished();

    if (!outcome) {
      deliveries(entry.kind).Inc();
      const bool notification = entry.kind == entryKind::notification;
      self->journal_->post(
          [id, attempts, notification](journalFile& file) {
            Error err = file.set(id, entryState::delivered, fmt::format("after {} attempts", attempts), journal::nowMs());
            // The text of a notification is dropped once its state is set; a grant keeps its
            // items, and an error from set leaves the body alone.
            return err || !notification ? err : file.clearBody(id);
          },
          fmt::format("delivery of {}", name));
      if (attempts > 1) log::Release("highly_profitable.grantDelivery %s delivered after %d attempts", name, attempts);
      break;
    }
    // The peer may have carried the request out, so another attempt could grant twice. Neither the
    // delivered nor the failed counter moves.
    if (outcome.inDoubt) {
      const std::string why = fmt::format("{}", outcome.error);
      self->journal_->post(
          [id, why](journalFile& file) { return file.set(id, entryState::inDoubt, why, journal::nowMs()); },
          fmt::format("doubt of {}", name));
      // A grant's items tell the operator what to look for; a notification's
      // text is in the journal.
      log::Error("highly_profitable.grantDelivery %s%s in doubt: %v; check the peer, then settle it with hpctl grants "
                 "resolve %d delivered|resend|cancel",
                 name, entry.kind == entryKind::grant ? " items" + entry.body : std::string(), outcome.error, id);
      break;
    }
    failedAttempts(entry.kind).Inc();
    const std::string why = fmt::format("{}", outcome.error);
    // From here until the next sent mark the entry says retrying, so a process that ends during
    // the wait leaves it to be sent by the next start.
    self->journal_->post(
        [id, why](journalFile& file) { return file.set(id, entryState::retrying, why, journal::nowMs()); },
        fmt::format("retry of {}", name));
    log::Error("highly_profitable.grantDelivery %s failed, will retry in %dms: %v", name, delay.count(),
               outcome.error);
    co_await self->sends_->sleep(delay);
    // With a limit of 300000 ms the waits are 1000, 2000, 4000 and so on up to 256000, then 300000
    // each time.
    delay = std::min<std::chrono::milliseconds>(delay * 2, self->options_.retryLimit);
    // The entry no longer says recording but retrying, which a start would send again, so each
    // further request has to wait for its sent mark.
    waitForDisk = true;
  }
  self->unclaim(id);
}

void grantDelivery::scanned(const journal::journalSummary& summary) {
  // Goes through the states and not just those with entries, so a state that has emptied is set
  // back to 0. The state's number is the index into counts.
  for (entryState s : journal::kStates) {
    metrics::Gauge("hp_grant_journal_entries", "Grant journal entries by state.",
                   {{"state", std::string(journal::stateName(s))}})
        .Set(static_cast<double>(summary.counts[static_cast<size_t>(s)]));
  }
  oldestWaitingMs.store(summary.oldestWaitingMs, std::memory_order_relaxed);
}

// Looks at once and then after each interval. The shared pointer lives only inside the inner
// block, so the object can be destroyed during the sleep, and the loop ends at its next turn.
rpc::Task<void> grantDelivery::scanLoop(std::weak_ptr<grantDelivery> weak) {
  for (;;) {
    // Kept outside the block because self is gone by the time of the sleep.
    std::chrono::milliseconds interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      interval = self->options_.scanInterval;
      std::vector<journal::journalEntry> pending;
      journal::journalSummary summary;
      // With keep at 7 days the cut-off lies 604800000 ms before now.
      const int64_t purgeBefore =
          journal::nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(self->options_.keep).count();
      auto look = self->journal_->commit([&](journalFile& file) -> Error {
        // At most 1000 entries are taken in one round; those beyond wait for a later one.
        auto found = file.list({entryState::pending}, 1000, false);
        if (!found.ok()) return found.error();
        pending = std::move(found.value());
        // Purged before the summary, so the counts leave out what was just removed.
        if (auto purged = file.purge(purgeBefore); !purged.ok()) return purged.error();
        auto counted = file.summary();
        if (!counted.ok()) return counted.error();
        summary = counted.value();
        return Error();
      });
      // A failed look is logged and leaves the metrics as they were; the next round tries again.
      if (Error err = co_await std::move(look)) {
        log::Error("highly_profitable.grantDelivery the journal could not be read: %v", err);
      } else {
        self->scanned(summary);
        for (const journal::journalEntry& e : pending) {
          restartStep step = planRestart(e);
          if (step.what == restartStep::action::doubt) {
            self->journal_->post(
                [id = e.id, why = step.why](journalFile& file) {
                  return file.set(id, entryState::inDoubt, why, journal::nowMs());
                },
                fmt::format("doubt of entry {}", e.id));
            logDoubt(e, step.why);
          } else if (step.what == restartStep::action::send && self->claim(e.id)) {
            rpc::Detach(deliver(self, journaledEffect{e.id, std::move(step.entry)}, e.attempts, false));
          }
        }
      }
    }
    co_await rpc::Sleep(interval);
  }
}

// Blocks its thread until the journal has answered; a failure comes back as a JSON object with an
// error field, so the reader gets text either way.
std::string grantDelivery::page() {
  std::string text;
  Error err = journal_->commitNow([&text](journalFile& file) -> Error {
    auto described = journal::describeUnfinished(file, kPageLimit);
    if (!described.ok()) return described.error();
    text = std::move(described.value());
    return Error();
  });
  if (err) {
    // By default dump throws on text that is not valid UTF-8; the replace handler puts a
    // substitute character in its place.
    text = nlohmann::json{{"error", fmt::format("{}", err)}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace) +
           "\n";
  }
  return text;
}

bool grantDelivery::Drain(std::chrono::steady_clock::duration timeout) {
  // A timeout does not skip the flush below: answers that did arrive are still written, and false
  // tells the caller that requests remain out.
  const bool drained = sends_->Drain(timeout);
  // What the answers changed is queued: on disk before the process may end,
  // so that a delivered entry is not taken for one in doubt at the next start.
  journal_->commitNow([](journalFile&) { return Error(); });
  return drained;
}

}  // namespace hp::highly_profitable
