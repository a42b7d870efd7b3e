#include "base/error.h"

namespace keyferry {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  Error e(std::move(message), ErrorKind::kGeneric);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace keyferry
