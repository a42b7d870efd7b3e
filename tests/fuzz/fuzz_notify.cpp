// Received NOTIFY messages, through dns::HandleNotify: the whole input is one
// message, judged once without keys and once with two (hmac-sha256
// "fuzz-key." and hmac-sha512 "other-key."). Whatever the input:
//   - a verdict's answer is never longer than the message;
//   - a message dropped gets none, and a message with a header and no QR bit
//     is not dropped;
//   - an answer decodes, carries the message's ID and opcode with QR set,
//     and no record but a TSIG one;
//   - the trigger hears only of a NOTIFY for CDS or CDNSKEY, by its zone in
//     lower case, and with keys only of one whose TSIG verified, with its
//     key named in the verdict.
// The seeds: NOTIFY for CDS, for CDNSKEY with an OPT record, the same signed
// with fuzz-key at a time long past (a good MAC, then BADTIME), and a query.
#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "dns/notify.h"
#include "dns/records.h"
#include "dns/tsig.h"
#include "dns/wire.h"

namespace {

namespace dns = keyferry::dns;

[[noreturn]] void Fault(const std::string& what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  std::abort();
}

const std::vector<dns::TSIGKey>& Keys() {
  static const std::vector<dns::TSIGKey> keys = [] {
    std::vector<dns::TSIGKey> k;
    k.push_back(*dns::TSIGKey::New("fuzz-key.", "hmac-sha256",
                                   "c2VjcmV0LWtleS1mb3ItZnV6emluZy10aGUtdHNpZy1wYXRo"));
    k.push_back(*dns::TSIGKey::New("other-key.", "hmac-sha512",
                                   "YW5vdGhlci1zZWNyZXQtZm9yLXRoZS10ZXN0cw=="));
    return k;
  }();
  return keys;
}

void Check(const uint8_t* data, size_t size, std::span<const dns::TSIGKey> keys) {
  std::vector<std::string> asked;
  const dns::NotifyVerdict v = dns::HandleNotify({data, size}, keys, [&](std::string_view zone) {
    asked.emplace_back(zone);
    return zone.size() % 2 == 0;
  });
  if (v.Answer.size() > size) Fault(fmt::format("answer of {} bytes to {}", v.Answer.size(), size));
  const bool judged = size >= dns::kHeaderSize && (data[2] & 0x80) == 0;
  if (judged != (v.Outcome != dns::NotifyOutcome::kDropped)) Fault("dropped or not, wrongly");
  if (v.Outcome == dns::NotifyOutcome::kDropped && !v.Answer.empty()) Fault("dropped, answered");

  if (!v.Answer.empty()) {
    auto a = dns::ParseMessage(v.Answer);
    if (!a) Fault("answer does not decode: " + a.error().message());
    if (a->Id != (data[0] << 8 | data[1])) Fault("answer ID");
    if (!a->QR || a->Opcode != ((data[2] >> 3) & 0xf)) Fault("answer QR or opcode");
    if (!a->Answer.empty() || !a->Authority.empty() || !a->Additional.empty() || a->HasEDNS) {
      Fault("answer carries records");
    }
    if (a->Question.size() > 1) Fault("answer with several questions");
  }

  if (asked.size() > 1) Fault("trigger called more than once");
  if (!asked.empty()) {
    if (asked[0] != v.Zone || asked[0] != keyferry::ToLower(asked[0])) Fault("trigger's zone");
    if (v.Type != "CDS" && v.Type != "CDNSKEY") Fault("trigger called for " + v.Type);
    if (!keys.empty() && v.Key.empty()) Fault("trigger called for an unsigned message");
    if (keys.empty() && !v.Key.empty()) Fault("trigger called for a message no key checks");
  }
  if (v.Outcome == dns::NotifyOutcome::kAccepted && asked.empty()) Fault("accepted unasked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size, {});
  Check(data, size, Keys());
  return 0;
}
