#include "dns/notify.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/records.h"
#include "dns/wire.h"

namespace keyferry::dns {

namespace {

using PacketPtr = std::unique_ptr<knot_pkt_t, decltype(&knot_pkt_free)>;

std::string nameText(const knot_dname_t* name) {
  char buf[KNOT_DNAME_TXT_MAXLEN + 1];
  if (knot_dname_to_str(buf, name, sizeof(buf)) == nullptr) return "";
  return ToLower(buf);
}

// The answer's header and question: the message's ID, opcode and RD, QR
// set, every other flag clear but AA when asked.
std::vector<uint8_t> reply(std::span<const uint8_t> message, std::span<const uint8_t> question,
                           uint8_t rcode, bool aa = false) {
  // Room for both first: GCC 12 misreads the growth of a vector made from
  // the header alone as an overflow (-Warray-bounds at -O2).
  std::vector<uint8_t> a;
  a.reserve(kHeaderSize + question.size());
  a.insert(a.end(), message.begin(), message.begin() + kHeaderSize);
  a.insert(a.end(), question.begin(), question.end());
  uint8_t* w = a.data();
  knot_wire_set_qr(w);
  knot_wire_clear_tc(w);
  if (aa) {
    knot_wire_set_aa(w);
  } else {
    knot_wire_clear_aa(w);
  }
  w[3] = 0;  // RA, Z, AD, CD and the rcode
  knot_wire_set_rcode(w, rcode);
  knot_wire_set_qdcount(w, question.empty() ? 0 : 1);
  knot_wire_set_ancount(w, 0);
  knot_wire_set_nscount(w, 0);
  knot_wire_set_arcount(w, 0);
  return a;
}

NotifyVerdict refused(NotifyVerdict v, uint16_t rcode, std::string reason) {
  v.Outcome = NotifyOutcome::kRefused;
  v.Rcode = rcode;
  v.Reason = std::move(reason);
  return v;
}

// The answer goes out only when it is no longer than the message: a forged
// source gains nothing by sending us small messages.
void deliver(NotifyVerdict& v, std::span<const uint8_t> message, std::vector<uint8_t> answer) {
  if (answer.size() <= message.size()) v.Answer = std::move(answer);
}

const TSIGKey* findKey(std::span<const TSIGKey> keys, const std::string& name) {
  const auto it =
      std::find_if(keys.begin(), keys.end(), [&](const TSIGKey& k) { return k.name() == name; });
  return it == keys.end() ? nullptr : &*it;
}

}  // namespace

NotifyVerdict HandleNotify(std::span<const uint8_t> message, std::span<const TSIGKey> keys,
                           const NotifyTrigger& trigger) {
  NotifyVerdict v;
  if (message.size() < kHeaderSize || knot_wire_get_qr(message.data()) != 0) return v;

  const auto header_only = [&](std::string reason) {
    NotifyVerdict r = refused(std::move(v), KNOT_RCODE_FORMERR, std::move(reason));
    deliver(r, message, reply(message, {}, KNOT_RCODE_FORMERR));
    return r;
  };
  if (message.size() > KNOT_WIRE_MAX_PKTSIZE) return header_only("message too long");
  // libknot takes the TSIG record off the wire it parses; the answer is
  // built from the message as received.
  std::vector<uint8_t> copy(message.begin(), message.end());
  PacketPtr pkt(knot_pkt_new(copy.data(), static_cast<uint16_t>(copy.size()), nullptr),
                knot_pkt_free);
  if (!pkt) return header_only("out of memory");
  if (const int rc = knot_pkt_parse(pkt.get(), 0); rc != KNOT_EOK) {
    return header_only("malformed message: " + LowerFirst(knot_strerror(rc)));
  }
  if (const uint16_t n = knot_wire_get_qdcount(message.data()); n != 1) {
    return header_only(fmt::format("{} questions", n));
  }

  const auto question = message.subspan(kHeaderSize, knot_pkt_question_size(pkt.get()));
  v.Zone = nameText(knot_pkt_qname(pkt.get()));
  const uint16_t qtype = knot_pkt_qtype(pkt.get());
  v.Type = TypeName(qtype);
  const auto refuse = [&](uint16_t rcode, std::string reason) {
    NotifyVerdict r = refused(std::move(v), rcode, std::move(reason));
    deliver(r, message, reply(message, question, static_cast<uint8_t>(rcode)));
    return r;
  };
  if (const uint8_t op = knot_wire_get_opcode(message.data()); op != KNOT_OPCODE_NOTIFY) {
    return refuse(KNOT_RCODE_NOTIMPL, fmt::format("opcode {} is not NOTIFY", op));
  }
  if (const uint16_t qclass = knot_pkt_qclass(pkt.get()); qclass != kClassIN) {
    return refuse(KNOT_RCODE_NOTIMPL, fmt::format("class {} is not IN", qclass));
  }
  if (qtype != kTypeCDS && qtype != kTypeCDNSKEY) {
    return refuse(KNOT_RCODE_NOTIMPL, "type " + v.Type + " is neither CDS nor CDNSKEY");
  }

  // A signed message is checked before anything else is told about it.
  const TSIGKey* key = nullptr;
  TSIGRequest signed_request;
  if (pkt->tsig_rr != nullptr) {
    v.Key = nameText(pkt->tsig_rr->owner);
    key = findKey(keys, v.Key);
    uint16_t error = KNOT_RCODE_BADKEY;
    std::string reason =
        keys.empty() ? "TSIG BADKEY: no keys configured" : "TSIG BADKEY: unknown key";
    if (key != nullptr) {
      auto checked = key->VerifyRequest(message);
      if (!checked) return header_only(checked.error().message());  // parsed above: not seen
      signed_request = std::move(*checked);
      error = signed_request.Error;
      reason = "TSIG " + RcodeName(error);
    }
    if (error != 0) {
      NotifyVerdict r = refused(std::move(v), KNOT_RCODE_NOTAUTH, std::move(reason));
      auto answer = reply(message, question, KNOT_RCODE_NOTAUTH);
      // A message out of its time came with a good MAC: its error is signed.
      const Status added = error == KNOT_RCODE_BADTIME ? key->SignResponse(answer, signed_request)
                                                       : AppendTSIGError(answer, message, error);
      if (added) deliver(r, message, std::move(answer));
      return r;
    }
  } else if (!keys.empty()) {
    return refuse(KNOT_RCODE_NOTAUTH, "TSIG required");
  }

  const bool known = trigger(v.Zone);
  if (known) {
    v.Outcome = NotifyOutcome::kAccepted;
    v.Rcode = KNOT_RCODE_NOERROR;
  } else {
    v = refused(std::move(v), KNOT_RCODE_REFUSED, "zone not configured");
  }
  auto answer = reply(message, question, static_cast<uint8_t>(v.Rcode), known);
  if (key != nullptr && !key->SignResponse(answer, signed_request)) return v;
  deliver(v, message, std::move(answer));
  return v;
}

}  // namespace keyferry::dns
