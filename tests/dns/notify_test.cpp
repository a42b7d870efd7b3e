/*
 * Drives HandleNotify with raw NOTIFY messages and checks both the verdict and the bytes that
 * would be sent back. The small helpers each spoil or alter a good message in one way, Trigger
 * stands in for the configured zones and records who was asked for, and ExpectAnswerTo holds the
 * rules shared by the answers. One group runs without keys; the other signs messages with TSIG and
 * reads the answer's TSIG record back. Throughout, a zone may reach the trigger only after the
 * earlier checks have passed.
 */
#include "dns/notify.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/wire.h"
#include "support/notify_messages.h"

namespace keyferry::dns {
namespace {

using testing::NotifyMessage;
using testing::SignedAt;
using Bytes = std::vector<uint8_t>;

constexpr const char* kSecret = "c2TigvS7MEkajN4ea7HtsOuyNC7hsExcwT71XAO1ex==";
// Differs from kSecret, so that a MAC made with one of them does not verify with the other.
constexpr const char* kOtherSecret = "YW0sxGztxt7hRWUtBCQmKj9uNFFdOE82UXV9xi==";

// The zones the trigger knows, and the names it was asked about.
class Trigger {
 public:
  // The returned function keeps a pointer to this object, so the Trigger has to outlive it and
  // stay where it is.
  NotifyTrigger Fn() {
    return [this](std::string_view zone) {
      // Recorded before the answer is worked out, so zones that are turned down show up in asked()
      // as well.
      asked_.emplace_back(zone);
      // Compares bytes, so a name sent in upper case is recognised only if the handler has put it
      // in lower case first.
      return zone == "example.com." || zone == "child.example.";
    };
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::vector<std::string> asked_;
};

// Like the helpers below, takes the message by value and returns the changed copy, so one base
// message can serve many cases.
Bytes WithQR(Bytes msg) {
  knot_wire_set_qr(msg.data());
  return msg;
}

Bytes WithOpcode(Bytes msg, uint8_t opcode) {
  knot_wire_set_opcode(msg.data(), opcode);
  return msg;
}

Bytes WithRD(Bytes msg) {
  knot_wire_set_rd(msg.data());
  return msg;
}

Bytes WithClass(Bytes msg, uint16_t qclass) {
  // The class is the last two bytes of a question, so this works only on a message that ends with
  // its question, without an OPT or TSIG record.
  knot_wire_write_u16(msg.data() + msg.size() - 2, qclass);
  return msg;
}

// The question repeated, counted twice.
Bytes TwoQuestions(Bytes msg) {
  // Copied out first, because inserting a vector's own range into itself is not allowed once it
  // may reallocate.
  const Bytes question(msg.begin() + kHeaderSize, msg.end());
  msg.insert(msg.end(), question.begin(), question.end());
  knot_wire_set_qdcount(msg.data(), 2);
  return msg;
}

// Count and content agree here: no question is announced and none follows. HeaderOnly with 12
// bytes gives the other case, where the header still counts one.
Bytes NoQuestion(Bytes msg) {
  msg.resize(kHeaderSize);
  knot_wire_set_qdcount(msg.data(), 0);
  return msg;
}

// Cuts the message without touching the counts in its header, so what is left promises more than
// it holds.
Bytes HeaderOnly(Bytes msg, size_t keep) {
  msg.resize(keep);
  return msg;
}

// The header counts stay as they were, so the four extra bytes belong to no record.
Bytes TrailingGarbage(Bytes msg) {
  msg.insert(msg.end(), {0xde, 0xad, 0xbe, 0xef});
  return msg;
}

// What the TSIG record of an answer says, read with libknot.
struct AnswerTSIG {
  // The defaults describe an answer without a TSIG record, which is also what {} means in the
  // tables below.
  bool present = false;
  uint16_t error = 0;
  size_t mac_length = 0;
  size_t other_length = 0;
};

AnswerTSIG ReadTSIG(const Bytes& answer) {
  // libknot takes a writable buffer and the packet refers to it, so the copy has to live as long
  // as the packet does.
  Bytes copy = answer;
  std::unique_ptr<knot_pkt_t, decltype(&knot_pkt_free)> pkt(
      knot_pkt_new(copy.data(), static_cast<uint16_t>(copy.size()), nullptr), knot_pkt_free);
  EXPECT_EQ(knot_pkt_parse(pkt.get(), 0), KNOT_EOK);
  AnswerTSIG t;
  // Parsing sets this pointer when the message carries a TSIG record; the fields below may be read
  // only then.
  if (pkt->tsig_rr == nullptr) return t;
  t.present = true;
  t.error = knot_tsig_rdata_error(pkt->tsig_rr);
  t.mac_length = knot_tsig_rdata_mac_length(pkt->tsig_rr);
  t.other_length = knot_tsig_rdata_other_data_length(pkt->tsig_rr);
  return t;
}

// What every answer must be: no longer than the message, the message's ID,
// opcode and RD, QR set, AA only when accepted, the question as sent (or
// none), no records.
void ExpectAnswerTo(const Bytes& message, const NotifyVerdict& v, bool with_question) {
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
  // checks.
  ASSERT_FALSE(v.Answer.empty());
  EXPECT_LE(v.Answer.size(), message.size());
  auto a = ParseMessage(v.Answer);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Id, knot_wire_get_id(message.data()));
  EXPECT_TRUE(a->QR);
  EXPECT_EQ(a->Opcode, knot_wire_get_opcode(message.data()));
  EXPECT_EQ(a->RD, knot_wire_get_rd(message.data()) != 0);
  EXPECT_EQ(a->AA, v.Outcome == NotifyOutcome::kAccepted);
  EXPECT_FALSE(a->TC || a->RA || a->AD || a->CD);
  EXPECT_EQ(a->Rcode, v.Rcode);
  // This holds for signed answers too: ParseMessage does not list a TSIG record among the
  // additional ones, which is why ReadTSIG exists.
  EXPECT_TRUE(a->Answer.empty() && a->Authority.empty() && a->Additional.empty());
  EXPECT_FALSE(a->HasEDNS);
  if (with_question) {
    // The question is the name in wire form plus two bytes each for type and class. For
    // "example.com." that is 13 + 4 = 17 bytes.
    const size_t qlen = knot_dname_size(message.data() + kHeaderSize) + 4;
    ASSERT_GE(v.Answer.size(), kHeaderSize + qlen);
    // Compared byte by byte, so the name must come back in the letter case in which it was sent,
    // although the verdict's Zone is in lower case.
    EXPECT_EQ(Bytes(v.Answer.begin() + kHeaderSize, v.Answer.begin() + kHeaderSize + qlen),
              Bytes(message.begin() + kHeaderSize, message.begin() + kHeaderSize + qlen));
    EXPECT_EQ(knot_wire_get_qdcount(v.Answer.data()), 1);
  } else {
    EXPECT_EQ(v.Answer.size(), kHeaderSize);
  }
}

// The outcome follows from the rcode (none: dropped, NOERROR: accepted,
// others: refused); a message with a readable question gets it back, and
// the trigger hears of its zone once every other check has passed.
TEST(HandleNotify, VerdictsWithoutKeys) {
  // Lies outside the range of rcodes, so it cannot be mistaken for one.
  constexpr int kNoAnswer = -1;
  const Bytes cds = NotifyMessage(0x1234, "example.com.", kTypeCDS);
  struct Case {
    std::string name;
    Bytes message;
    int rcode;
    // Zone and type stay empty where no single question could be read. A wrong opcode, type or
    // class is found later, so those rows name both.
    std::string zone, type, reason;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kNoAnswer, "", "", ""},
      {"shorter than a header", HeaderOnly(cds, 11), kNoAnswer, "", "", ""},
      {"a response", WithQR(cds), kNoAnswer, "", "", ""},
      {"a header, no question", HeaderOnly(cds, 12), KNOT_RCODE_FORMERR, "", "",
       "malformed message: malformed data"},
      {"a question cut short", HeaderOnly(cds, cds.size() - 1), KNOT_RCODE_FORMERR, "", "",
       "malformed message: malformed data"},
      {"bytes after the message", TrailingGarbage(cds), KNOT_RCODE_FORMERR, "", "",
       "malformed message: trailing data"},
      {"two questions", TwoQuestions(cds), KNOT_RCODE_FORMERR, "", "",
       "malformed message: malformed data"},
      {"no question counted", NoQuestion(cds), KNOT_RCODE_FORMERR, "", "", "0 questions"},
      {"a query", WithOpcode(cds, KNOT_OPCODE_QUERY), KNOT_RCODE_NOTIMPL, "example.com.", "CDS",
       "opcode 0 is not NOTIFY"},
      {"an update", WithOpcode(cds, KNOT_OPCODE_UPDATE), KNOT_RCODE_NOTIMPL, "example.com.", "CDS",
       "opcode 5 is not NOTIFY"},
      {"a NOTIFY for SOA", NotifyMessage(7, "example.com.", kTypeSOA), KNOT_RCODE_NOTIMPL,
       "example.com.", "SOA", "type SOA is neither CDS nor CDNSKEY"},
      {"a NOTIFY for DS", NotifyMessage(7, "example.com.", kTypeDS), KNOT_RCODE_NOTIMPL,
       "example.com.", "DS", "type DS is neither CDS nor CDNSKEY"},
      {"class CH", WithClass(cds, 3), KNOT_RCODE_NOTIMPL, "example.com.", "CDS",
       "class 3 is not IN"},
      {"a zone not configured", NotifyMessage(9, "other.example.", kTypeCDS), KNOT_RCODE_REFUSED,
       "other.example.", "CDS", "zone not configured"},
      {"CDS", cds, KNOT_RCODE_NOERROR, "example.com.", "CDS", ""},
      {"CDNSKEY with RD", WithRD(NotifyMessage(0xfffe, "child.example.", kTypeCDNSKEY)),
       KNOT_RCODE_NOERROR, "child.example.", "CDNSKEY", ""},
      {"an upper-case name", NotifyMessage(1, "ExAmPlE.CoM.", kTypeCDS), KNOT_RCODE_NOERROR,
       "example.com.", "CDS", ""},
      {"an OPT record", NotifyMessage(2, "example.com.", kTypeCDNSKEY, true), KNOT_RCODE_NOERROR,
       "example.com.", "CDNSKEY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so asked() shows this message's effect alone.
    Trigger trigger;
    const NotifyVerdict v = HandleNotify(c.message, {}, trigger.Fn());
    EXPECT_EQ(v.Outcome, c.rcode == kNoAnswer            ? NotifyOutcome::kDropped
                         : c.rcode == KNOT_RCODE_NOERROR ? NotifyOutcome::kAccepted
                                                         : NotifyOutcome::kRefused);
    EXPECT_EQ(v.Zone, c.zone);
    EXPECT_EQ(v.Type, c.type);
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Key, "");
    // REFUSED is the trigger's own "no", so it too means that the trigger was asked. FORMERR and
    // NOTIMPL are settled before that point.
    const bool asked = c.rcode == KNOT_RCODE_NOERROR || c.rcode == KNOT_RCODE_REFUSED;
    EXPECT_EQ(trigger.asked(),
              asked ? std::vector<std::string>{c.zone} : std::vector<std::string>{});
    if (c.rcode == kNoAnswer) {
      EXPECT_TRUE(v.Answer.empty());
      continue;
    }
    EXPECT_EQ(v.Rcode, c.rcode) << RcodeName(v.Rcode);
    // A zone in the expected verdict means that the question was readable, and then it has to be
    // in the answer.
    ExpectAnswerTo(c.message, v, !c.zone.empty());
    EXPECT_FALSE(ReadTSIG(v.Answer).present);
  }
}

class HandleSignedNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys of different algorithms under different names. The tests count on this order: index 0
    // is the SHA-256 key, and there are exactly two.
    keys_.push_back(*TSIGKey::New("notify-key.", "hmac-sha256", kSecret));
    keys_.push_back(*TSIGKey::New("second.key.", "hmac-sha512", kOtherSecret));
  }

  NotifyVerdict Handle(const Bytes& message) { return HandleNotify(message, keys_, trigger_.Fn()); }

  // TSIG times are judged against the real clock, as the handler is given no time, so these tests
  // cannot use a fixed one.
  static uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

  std::vector<TSIGKey> keys_;
  Trigger trigger_;
};

TEST_F(HandleSignedNotify, AcceptedWithEitherKeyAndTheAnswerVerifiesWithIt) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    SCOPED_TRACE(keys_[i].name());
    Bytes msg = NotifyMessage(static_cast<uint16_t>(100 + i), "Example.COM.", kTypeCDS);
    // Adds the TSIG record to msg in place and returns the MAC. The MAC is kept because an
    // answer's own MAC is computed over it as well.
    auto mac = keys_[i].Sign(msg);
    ASSERT_TRUE(mac);
    const NotifyVerdict v = Handle(msg);
    EXPECT_EQ(v.Outcome, NotifyOutcome::kAccepted);
    EXPECT_EQ(v.Zone, "example.com.");
    EXPECT_EQ(v.Key, keys_[i].name());
    ExpectAnswerTo(msg, v, true);
    EXPECT_TRUE(keys_[i].VerifyResponse(v.Answer, *mac)) << "answer not signed over the request";
    // Signed by the key that signed the message, not merely by one of them.
    EXPECT_FALSE(keys_[1 - i].VerifyResponse(v.Answer, *mac));
  }
  // The trigger belongs to the fixture and is shared by both rounds, hence one entry for each key.
  EXPECT_EQ(trigger_.asked(), (std::vector<std::string>{"example.com.", "example.com."}));
}

TEST_F(HandleSignedNotify, AKeyNameInAnyLetterCaseAndATimeWithinTheFudge) {
  // 200 seconds old is still accepted, while the 1000 seconds used further down are not.
  const Bytes msg = SignedAt(NotifyMessage(5, "child.example.", kTypeCDNSKEY), "Notify-KEY.",
                             "hmac-sha256", kSecret, Now() - 200);
  const NotifyVerdict v = Handle(msg);
  EXPECT_EQ(v.Outcome, NotifyOutcome::kAccepted) << v.Reason;
  EXPECT_EQ(v.Key, "notify-key.");
  const AnswerTSIG t = ReadTSIG(v.Answer);
  EXPECT_TRUE(t.present);
  EXPECT_EQ(t.error, 0);
  // The full, untruncated length of an HMAC-SHA256 value.
  EXPECT_EQ(t.mac_length, 32u);
}

TEST_F(HandleSignedNotify, AZoneNotConfiguredIsRefusedWithASignedAnswer) {
  Bytes msg = NotifyMessage(6, "other.example.", kTypeCDS);
  auto mac = keys_[0].Sign(msg);
  ASSERT_TRUE(mac);
  const NotifyVerdict v = Handle(msg);
  EXPECT_EQ(v.Outcome, NotifyOutcome::kRefused);
  EXPECT_EQ(v.Rcode, KNOT_RCODE_REFUSED);
  ExpectAnswerTo(msg, v, true);
  EXPECT_TRUE(keys_[0].VerifyResponse(v.Answer, *mac));
  // The signature was good, so the zone did reach the trigger, and the refusal is the trigger's.
  EXPECT_EQ(trigger_.asked(), std::vector<std::string>{"other.example."});
}

// Whatever fails the TSIG check, the trigger never hears of the zone.
TEST_F(HandleSignedNotify, RefusalsOfTheTSIGCheck) {
  const Bytes plain = NotifyMessage(0x4242, "example.com.", kTypeCDS);
  // The OPT record makes the message longer, which leaves room for a longer answer; see the two
  // cases about time below.
  const Bytes padded = NotifyMessage(0x4242, "example.com.", kTypeCDS, true);
  Bytes tampered = plain;
  ASSERT_TRUE(keys_[0].Sign(tampered));
  // Byte kHeaderSize holds the length of the first label, so the next one is its first letter. To
  // DNS the name is still the same, but the MAC is computed over the bytes as sent.
  tampered[kHeaderSize + 1] = 'E';  // "Example.com." now, which the MAC does not cover
  struct Case {
    std::string name;
    Bytes message;
    std::string reason, key;
    bool answered;
    // With BADKEY and BADSIG the error is reported without a MAC, hence length 0. BADTIME is
    // signed, 32 bytes for SHA-256, and its other data is a 48-bit time, 6 bytes.
    AnswerTSIG tsig;
  };
  const std::vector<Case> cases = {
      {"no TSIG", plain, "TSIG required", "", true, {}},
      {"an unknown key",
       SignedAt(plain, "stranger.", "hmac-sha256", kSecret, Now()),
       "TSIG BADKEY: unknown key",
       "stranger.",
       true,
       {true, KNOT_RCODE_BADKEY, 0, 0}},
      {"the key's name with another algorithm",
       SignedAt(plain, "notify-key.", "hmac-sha512", kSecret, Now()),
       "TSIG BADKEY",
       "notify-key.",
       true,
       {true, KNOT_RCODE_BADKEY, 0, 0}},
      {"another secret",
       SignedAt(plain, "notify-key.", "hmac-sha256", kOtherSecret, Now()),
       "TSIG BADSIG",
       "notify-key.",
       true,
       {true, KNOT_RCODE_BADSIG, 0, 0}},
      {"a message changed after signing",
       tampered,
       "TSIG BADSIG",
       "notify-key.",
       true,
       {true, KNOT_RCODE_BADSIG, 0, 0}},
      // A good MAC out of its time gets a signed error with our time in it;
      // without the room of an OPT record that answer would outgrow the
      // message, and nothing is sent.
      {"a time past the fudge",
       SignedAt(padded, "notify-key.", "hmac-sha256", kSecret, Now() - 1000),
       "TSIG BADTIME",
       "notify-key.",
       true,
       {true, KNOT_RCODE_BADTIME, 32, 6}},
      {"a time past the fudge, no room",
       SignedAt(plain, "notify-key.", "hmac-sha256", kSecret, Now() + 1000),
       "TSIG BADTIME",
       "notify-key.",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NotifyVerdict v = Handle(c.message);
    EXPECT_EQ(v.Outcome, NotifyOutcome::kRefused);
    // The rcode is the same for all these refusals, a missing TSIG included; what went wrong is
    // told by the reason and the TSIG error field.
    EXPECT_EQ(v.Rcode, KNOT_RCODE_NOTAUTH) << RcodeName(v.Rcode);
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Key, c.key);
    // The zone is reported even though the sender was not authenticated, so here it says what was
    // asked for and not that it is configured.
    EXPECT_EQ(v.Zone, "example.com.");
    if (!c.answered) {
      EXPECT_TRUE(v.Answer.empty());
      continue;
    }
    ExpectAnswerTo(c.message, v, true);
    const AnswerTSIG t = ReadTSIG(v.Answer);
    EXPECT_EQ(t.present, c.tsig.present);
    EXPECT_EQ(t.error, c.tsig.error) << RcodeName(t.error);
    EXPECT_EQ(t.mac_length, c.tsig.mac_length);
    EXPECT_EQ(t.other_length, c.tsig.other_length);
  }
  // One trigger serves all rows, so this single check covers them together.
  EXPECT_TRUE(trigger_.asked().empty());
}

TEST(HandleNotify, ATSIGRecordWithoutKeysIsRefusedAsAnUnknownKey) {
  auto key = TSIGKey::New("notify-key.", "hmac-sha256", kSecret);
  ASSERT_TRUE(key);
  Bytes msg = NotifyMessage(3, "example.com.", kTypeCDS);
  ASSERT_TRUE(key->Sign(msg));
  Trigger trigger;
  // An unsigned message is accepted when there are no keys, but one that carries a TSIG record
  // must not be treated as if it were unsigned.
  const NotifyVerdict v = HandleNotify(msg, {}, trigger.Fn());
  EXPECT_EQ(v.Outcome, NotifyOutcome::kRefused);
  EXPECT_EQ(v.Rcode, KNOT_RCODE_NOTAUTH);
  EXPECT_EQ(v.Reason, "TSIG BADKEY: no keys configured");
  EXPECT_EQ(v.Key, "notify-key.");
  ExpectAnswerTo(msg, v, true);
  const AnswerTSIG t = ReadTSIG(v.Answer);
  EXPECT_TRUE(t.present);
  EXPECT_EQ(t.error, KNOT_RCODE_BADKEY);
  // There is no key to sign with, so the record can carry nothing but the error.
  EXPECT_EQ(t.mac_length, 0u);
  EXPECT_TRUE(trigger.asked().empty());
}

}  // namespace
}  // namespace keyferry::dns
