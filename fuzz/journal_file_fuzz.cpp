// The grant journal's file as a start reads it back: whatever the bytes, the
// file is refused with an error or read; every unfinished entry gets a step
// (sent, left in doubt, kept), and what operators see of it is JSON.
//
// Properties: no crash; an entry is sent only from pending or retrying and
// with a known kind; a grant is sent only with items that read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/grant_delivery.hpp"
#include "servers/micros/highly_profitable/journal/operator_view.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hp;
  using namespace hp::highly_profitable;
  // A fresh name each time: SQLite keeps per-file state (locks, the log's
  // index) that must not carry over between inputs.
  static int run = 0;
  const std::string path = "journal-" + std::to_string(getpid()) + "-" + std::to_string(++run) + ".sqlite";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    auto file = journal::journalFile::Open(path);
    if (file.ok()) {
      if (auto unfinished = file.value()->unfinished(); unfinished.ok()) {
        for (const journal::journalEntry& e : unfinished.value()) {
          const restartStep step = planRestart(e);
          if (step.what != restartStep::action::send) continue;
          FUZZ_CHECK(e.state == "pending" || e.state == "retrying");
          FUZZ_CHECK(journal::parseKind(e.kind).has_value());
          if (step.entry.kind == journal::entryKind::grant) {
            List<proto::ItemPack> items;
            FUZZ_CHECK(!utils::ReadJSON(step.entry.body, items));
          }
        }
      }
      (void)file.value()->summary();
      if (auto page = journal::describeUnfinished(*file.value(), 100); page.ok()) {
        FUZZ_CHECK(!nlohmann::json::parse(page.value(), nullptr, false).is_discarded());
      }
    }
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
  return 0;
}
