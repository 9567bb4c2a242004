#pragma once
// Item grants and change notifications, delivered through the grant journal.
//
// An activation or a claim writes its grant and notification to the journal
// (on disk) before it stores the user's record, so that no crash between the
// two can lose an effect the record promises. Once the record is stored they
// are sent; when it is not, they are cancelled. The peer's own word decides
// what happened:
//   - success: delivered;
//   - an error reply, Success false, no server, a connection refused before
//     the request went out: not carried out, sent again after a wait that
//     doubles from 1 s up to the retry limit;
//   - the request went out and its connection ended unanswered: in doubt,
//     never sent again by itself. An operator checks the peer and settles it
//     (hpctl grants resolve).
// A call past the call limit waits for its late answer.
//
// A start reads the journal before serving: entries that were sent, or whose
// record's write was unresolved, when the process ended are in doubt; pending
// and retrying ones are sent.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/background.hpp"
#include "servers/micros/highly_profitable/journal/grant_journal.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable {

struct deliveryOptions {
  std::string journalFile = ":memory:";          // the service's is journal::kServiceFile
  std::chrono::seconds retryLimit{300};          // the longest wait between two attempts
  std::chrono::hours keep{24 * 7};               // how long delivered and cancelled entries stay
  std::chrono::milliseconds scanInterval{1000};  // how often the journal is looked at for entries to send
  backgroundWork::SleepFn sleep;                 // between attempts; empty: rpc::Sleep
};

// One effect written to the journal and not yet sent.
struct journaledEffect {
  int64_t id = 0;
  journal::newEntry entry;
};

// The journal entries of a grant of `items` and of a notification with `text`.
journal::newEntry grantEntry(int64_t userId, const List<proto::ItemPack>& items, std::string_view operation,
                             int64_t schedule);
journal::newEntry notificationEntry(int64_t userId, std::string text, std::string_view operation, int64_t schedule);

// What a start does with an entry it finds unfinished in the journal.
struct restartStep {
  enum class action { send, doubt, keep } what = action::keep;
  std::string why;        // doubt: the reason, for the entry's history and the log
  journal::newEntry entry;  // send: what to send
};
// send for pending and retrying entries that can be sent; doubt for entries
// that were out or whose record was unresolved when the process ended, and
// for any the start cannot read (unknown state or kind, items that do not
// read); keep for entries already in doubt.
restartStep planRestart(const journal::journalEntry& e);

class grantDelivery : public std::enable_shared_from_this<grantDelivery> {
 public:
  static Result<std::shared_ptr<grantDelivery>> Open(deliveryOptions options);
  ~grantDelivery();

  // Reads the journal (blocking; not on an I/O thread): entries left sent or
  // recording become in doubt, each with one error line; pending and retrying
  // ones are sent. Then looks at the journal every scan interval for entries
  // an operator set pending, and for finished ones past the keep time.
  Error start();

  // Writes `entries` to the journal as recording; on disk when the task
  // resumes. Nothing is written when it fails.
  rpc::Task<Result<std::vector<journaledEffect>>> record(std::vector<journal::newEntry> entries);
  // The record that decided `effects` is stored: sends them.
  void release(std::vector<journaledEffect> effects);
  // The record that decided `effects` was not stored: nothing is owed.
  void cancel(const std::vector<journaledEffect>& effects, std::string_view why);

  // Blocks (not on an I/O thread) until no request is out, at most `timeout`,
  // and what their answers changed is on disk. Entries waiting for a retry
  // stay in the journal for the next start.
  bool Drain(std::chrono::steady_clock::duration timeout);
  // What an operator sees: the entries not yet delivered, with their history,
  // as JSON (blocking; not on an I/O thread).
  std::string page();

 private:
  grantDelivery(deliveryOptions options, std::unique_ptr<journal::grantJournal> journal);
  // Sends `effect` until delivered or in doubt; `attempts` made before.
  // `firstAfterRecord`: its record was just stored, so its first attempt
  // marks it sent without waiting for the disk (the entry still says
  // recording there, which a start also takes as in doubt).
  static rpc::Task<void> deliver(std::shared_ptr<grantDelivery> self, journaledEffect effect, int64_t attempts,
                                 bool firstAfterRecord);
  // One request to the peer.
  static rpc::Task<rpc::Effect> send(const journal::newEntry& entry);
  // Takes entry `id` for sending unless it is being sent already.
  bool claim(int64_t id);
  void unclaim(int64_t id);
  // One look at the journal: pending entries, metrics, old entries.
  static rpc::Task<void> scanLoop(std::weak_ptr<grantDelivery> weak);
  void scanned(const journal::journalSummary& summary);

  const deliveryOptions options_;
  std::unique_ptr<journal::grantJournal> journal_;
  const std::shared_ptr<backgroundWork> sends_;  // counts requests out, sleeps between attempts
  std::mutex mu_;
  std::set<int64_t> working_;  // entries being sent or waiting for a retry; guarded by mu_
};

}  // namespace hp::highly_profitable
