// What the steps of a group's zones tell the rest of the process: what one
// step did, and how a confirmation at the parent ended. Apart from the group
// runner so that those who only read these (the status endpoint's registry)
// need nothing of the runner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace keyferry::zone {

// What one step did with its zone, for a one-shot run's summary and the
// status endpoint.
struct StepReport {
  enum Result {
    kAligned,       // nothing to change
    kUpdated,       // the plugin made the change
    kInProgress,    // an operation at the parent goes on
    kWouldUpdate,   // a dry run found a change to make
    kRefused,       // a safety check refused the change
    kFailed,        // DNS, the plugin or the zone's records failed
    kSkipped,       // nothing to act on: no CDS/CDNSKEY, or the removal sentinel
    kBootstrapped,  // the plugin set a zone's first DS set
    kRemoved,       // the plugin removed the zone's DS set on its request
    kPending,       // a zone without DS waits out its bootstrap delay
  };
  // Which part of a zone's life the step acted on.
  enum Path : uint8_t {
    kRollover,   // a secure zone's DS set follows its keys
    kBootstrap,  // a zone without DS gets its first
    kRemoval,    // a secure zone asked to go insecure
  };
  // Which check refused the change, or why nothing was to be done.
  enum Cause : uint8_t {
    kNoCause,
    kNoKeys,               // skipped: no CDS/CDNSKEY
    kSentinel,             // skipped: the removal request
    kChain,                // refused by the chain guard
    kNameserversFailed,    // refused: a nameserver failed the strict checks
    kNameserversDisagree,  // refused: the nameservers serve different sets
    kResolverDiffers,      // refused: the nameservers and the resolver differ
    kTooManyAddresses,     // refused: more addresses than strict checks ask
  };
  // What the plugin answered, when it was called.
  enum Call : uint8_t { kNotCalled, kDone, kStillInProgress, kCallFailed };
  Result Outcome = kFailed;
  std::string Reason;
  Cause Why = kNoCause;
  Call Plugin = kNotCalled;
  Path Lifecycle{kRollover};
  // Where a zone waiting out its bootstrap delay stands: "2 of 3 checks,
  // 47h59m left"; empty otherwise.
  std::string Progress{};
  // The DS records a fresh change asked the plugin to add and remove.
  uint32_t Added = 0;
  uint32_t Removed = 0;
};

// "aligned", "updated", "in progress", "would update", "refused", "failed",
// "skipped", "bootstrapped", "removed", "pending".
std::string_view ResultName(StepReport::Result r);

// How a confirmation ended.
struct ConfirmOutcome {
  bool Published = false;  // otherwise it gave up at its timeout
  Duration Took{0};        // from the end of the change to the last round
};

// Hears how each confirmation of a group's zones ended; one cut short by
// the run's stop or by a newer confirmation of its zone is not told. Called
// on the loops' threads, several at once.
class ConfirmationSink {
 public:
  virtual ~ConfirmationSink() = default;
  virtual void Confirmed(const std::string& group, const ConfirmOutcome& outcome) = 0;
};

}  // namespace keyferry::zone
