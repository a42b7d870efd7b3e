// Generalized notifications (RFC 9859) as a parent's agent receives them: a
// child's signer sends NOTIFY with the question "CHILD. IN CDS" (or CDNSKEY)
// when its CDS/CDNSKEY records change, and the zone is checked at once. One
// received message in, what to answer and what to log out; no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/tsig.h"

namespace keyferry::dns {

enum class NotifyOutcome {
  kDropped,   // not worth an answer: too short for a header, or a response
  kAccepted,  // a NOTIFY for a known zone, signed when keys are configured
  kRefused,   // anything else that has a header: answered with an error
};

struct NotifyVerdict {
  NotifyOutcome Outcome = NotifyOutcome::kDropped;
  // The question's name in lower case with the final dot, and its type's
  // mnemonic (CDS, CDNSKEY, SOA, TYPE65000, ...); empty when the message
  // has no readable question.
  std::string Zone;
  std::string Type;
  uint16_t Rcode = 0;  // the answer's (NOERROR, FORMERR, NOTIMP, REFUSED, NOTAUTH)
  std::string Reason;  // why it was refused
  std::string Key;     // the TSIG key the message names, when it carries a TSIG record
  // The bytes to send back; empty to send nothing. Never longer than the
  // message it answers.
  std::vector<uint8_t> Answer;
};

// Tells whether a zone (lower case, with the final dot) is configured, and
// triggers its check when it is.
using NotifyTrigger = std::function<bool(std::string_view zone)>;

// Judges one received message:
//   - shorter than a header, or with QR set: dropped;
//   - not a message (libknot does not parse it) or not exactly one question:
//     FORMERR, the header alone;
//   - another opcode than NOTIFY, a question other than IN CDS or IN
//     CDNSKEY: NOTIMP;
//   - with keys, a message without TSIG, or whose TSIG names an unknown key
//     (BADKEY), does not verify (BADSIG, BADTRUNC) or is out of its time
//     (BADTIME): NOTAUTH with the TSIG error; without keys, any TSIG record
//     (BADKEY: it cannot be checked);
//   - a zone the trigger does not know: REFUSED;
//   - otherwise accepted: NOERROR with AA.
// The trigger is called only for a NOTIFY that passed every check above it.
// Every answer carries the message's ID, opcode and RD, QR set, and its
// question when there is one; nothing else but a TSIG record: signed with
// the request's key for an accepted message, as RFC 8945 has it for an
// error. An answer that would be longer than the message is not sent.
NotifyVerdict HandleNotify(std::span<const uint8_t> message, std::span<const TSIGKey> keys,
                           const NotifyTrigger& trigger);

}  // namespace keyferry::dns
