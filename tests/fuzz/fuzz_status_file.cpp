// The status file decoder. A file that decodes must encode, and the encoded
// bytes must decode to the same content and encode to the same bytes. An
// empty raw state counts as none: the file leaves out both alike.
#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "status/status.h"

namespace {

[[noreturn]] void Fault(std::string_view what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  std::abort();
}

// The content with every empty raw state dropped.
keyferry::status::File Normal(keyferry::status::File f) {
  for (auto& [key, state] : f.Zones) {
    if (state && state->Raw && state->Raw->empty()) state->Raw.reset();
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto file = keyferry::status::DecodeFile(content);
  if (!file) return 0;
  auto encoded = keyferry::status::EncodeFile(*file);
  if (!encoded) Fault("a decoded file does not encode: " + encoded.error().message());
  auto again = keyferry::status::DecodeFile(*encoded);
  if (!again) Fault("the encoding of a decoded file does not decode: " + again.error().message());
  if (again->Version != file->Version || Normal(*again).Zones != Normal(*file).Zones) {
    Fault("decode(encode(file)) differs from file");
  }
  auto twice = keyferry::status::EncodeFile(*again);
  if (!twice || *twice != *encoded) Fault("encoding is not stable");
  return 0;
}
