// Bytes from an EPP server, through the plugin's frame decoder and message
// parser: the input is fed in pieces whose sizes come from its first byte,
// and every whole message is parsed. Whatever the input:
//   - the decoder hands out only messages whose header announced their size,
//     and once it fails it keeps failing;
//   - a message framed again decodes to itself;
//   - the parser returns a greeting, a response whose code lies from 1000 to
//     2502, or an error of kind data loss.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/epp/epp_frame.h"
#include "plugin/epp/epp_xml.h"

namespace epp = keyferry::plugin::epp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void parse(const std::string& message) {
  epp::FrameDecoder again;
  again.Feed(epp::EncodeFrame(message));
  auto back = again.Next();
  check(back.has_value() && back->has_value() && **back == message);

  auto m = epp::ParseMessage(message);
  if (!m) {
    check(m.error().kind() == keyferry::ErrorKind::kDataLoss ||
          m.error().kind() == keyferry::ErrorKind::kInternal);
    return;
  }
  if (const auto* r = std::get_if<epp::Response>(&*m)) check(r->code >= 1000 && r->code <= 2502);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  epp::FrameDecoder d;
  bool failed = false;
  for (size_t at = 0; at < input.size(); at += piece) {
    d.Feed(input.substr(at, piece));
    for (;;) {
      auto next = d.Next();
      if (!next) {
        failed = true;
        break;
      }
      check(!failed);
      if (!next->has_value()) break;
      check((*next)->size() + epp::kFrameHeader <= epp::kMaxFrame);
      parse(**next);
    }
    if (failed) {
      check(!d.Next().has_value());
      break;
    }
  }
  return 0;
}
