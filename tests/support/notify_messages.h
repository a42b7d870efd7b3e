// NOTIFY messages as a child's signer sends them, plain or TSIG-signed at a
// chosen time, for the tests of the NOTIFY handler and its listener.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dns/knot.h"
#include "dns/wire.h"

extern "C" {
#include <libdnssec/error.h>
#include <libdnssec/tsig.h>
}

namespace keyferry::testing {

// Opcode NOTIFY, AA set, one question (the name as given, in its letter
// case), and an OPT record when asked: RFC 1996's form of the message.
inline std::vector<uint8_t> NotifyMessage(uint16_t id, std::string_view zone, uint16_t type,
                                          bool edns = false) {
  auto msg = dns::BuildQuery(id, zone, type, {.recursion_desired = false, .edns = edns});
  if (!msg) throw std::runtime_error(msg.error().message());
  knot_wire_set_opcode(msg->data(), KNOT_OPCODE_NOTIFY);
  knot_wire_set_aa(msg->data());
  return *msg;
}

namespace notify_detail {

inline void Put16(std::vector<uint8_t>& out, uint64_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void Put48(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline std::vector<uint8_t> NameWire(std::string_view name) {
  uint8_t buf[KNOT_DNAME_MAXLEN];
  if (knot_dname_from_str(buf, std::string(name).c_str(), sizeof(buf)) == nullptr) {
    throw std::runtime_error("bad name " + std::string(name));
  }
  return {buf, buf + knot_dname_size(buf)};
}

}  // namespace notify_detail

// The message with a TSIG record appended, made here rather than by libknot
// (which signs at the present time only): the MAC over the message and the
// TSIG variables with both names in canonical form; the record spells the
// key's name as given.
inline std::vector<uint8_t> SignedAt(std::vector<uint8_t> msg, std::string_view key_name,
                                     std::string_view algorithm, std::string_view secret,
                                     uint64_t time_signed, uint16_t fudge = 300) {
  using namespace notify_detail;
  const dnssec_tsig_algorithm_t alg =
      dnssec_tsig_algorithm_from_name(std::string(algorithm).c_str());
  const auto key = dns::Base64Decode(secret);
  if (alg == DNSSEC_TSIG_UNKNOWN || !key) throw std::runtime_error("bad TSIG key");
  const std::vector<uint8_t> owner = NameWire(key_name);
  std::vector<uint8_t> canonical = owner;
  knot_dname_to_lower(canonical.data());
  const uint8_t* alg_name = dnssec_tsig_algorithm_to_dname(alg);
  const std::vector<uint8_t> alg_wire(alg_name, alg_name + knot_dname_size(alg_name));

  std::vector<uint8_t> vars = canonical;
  Put16(vars, KNOT_CLASS_ANY);
  Put16(vars, 0);  // TTL
  Put16(vars, 0);
  vars.insert(vars.end(), alg_wire.begin(), alg_wire.end());
  Put48(vars, time_signed);
  Put16(vars, fudge);
  Put16(vars, 0);  // error
  Put16(vars, 0);  // other length

  dnssec_binary_t secret_bin{key->size(), const_cast<uint8_t*>(key->data())};
  dnssec_tsig_ctx_t* ctx = nullptr;
  if (dnssec_tsig_new(&ctx, alg, &secret_bin) != DNSSEC_EOK) throw std::runtime_error("HMAC");
  dnssec_binary_t part{msg.size(), msg.data()};
  dnssec_tsig_add(ctx, &part);
  part = {vars.size(), vars.data()};
  dnssec_tsig_add(ctx, &part);
  std::vector<uint8_t> mac(dnssec_tsig_size(ctx));
  dnssec_tsig_write(ctx, mac.data());
  dnssec_tsig_free(ctx);

  std::vector<uint8_t> rdata = alg_wire;
  Put48(rdata, time_signed);
  Put16(rdata, fudge);
  Put16(rdata, mac.size());
  rdata.insert(rdata.end(), mac.begin(), mac.end());
  Put16(rdata, knot_wire_get_id(msg.data()));
  Put16(rdata, 0);  // error
  Put16(rdata, 0);  // other length

  msg.insert(msg.end(), owner.begin(), owner.end());
  Put16(msg, KNOT_RRTYPE_TSIG);
  Put16(msg, KNOT_CLASS_ANY);
  Put16(msg, 0);  // TTL
  Put16(msg, 0);
  Put16(msg, rdata.size());
  msg.insert(msg.end(), rdata.begin(), rdata.end());
  knot_wire_set_arcount(msg.data(), knot_wire_get_arcount(msg.data()) + 1);
  return msg;
}

}  // namespace keyferry::testing
