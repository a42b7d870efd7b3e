/*
 * Builds chains of wrapped errors and sorts failures into kinds. Wrap joins the texts and carries
 * the cause's kind outward, so callers can decide on the outermost error alone, while Is looks
 * through the whole chain. The two switches map kinds to names and errno values to kinds.
 */
#include "base/error.h"

#include <cerrno>

namespace keyferry {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  // The 2 is for the ": " separator, so the appends need no further allocation.
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  Error e(std::move(message), cause.kind());
  // The chain owns a copy of the cause, so the caller's error may go away; deeper causes are
  // shared through their pointers, not copied again.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnknown:
      return "unknown";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kDeadlineExceeded:
      return "deadline_exceeded";
    case ErrorKind::kInvalidArgument:
      return "invalid_argument";
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kPermissionDenied:
      return "permission_denied";
    case ErrorKind::kResourceExhausted:
      return "resource_exhausted";
    case ErrorKind::kFailedPrecondition:
      return "failed_precondition";
    case ErrorKind::kOutOfRange:
      return "out_of_range";
    case ErrorKind::kUnauthenticated:
      return "unauthenticated";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kDataLoss:
      return "data_loss";
    case ErrorKind::kUnimplemented:
      return "unimplemented";
    case ErrorKind::kInternal:
      return "internal";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

ErrorKind KindFromErrno(int err) {
  switch (err) {
    case ETIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case ENOTCONN:
      return ErrorKind::kUnavailable;
    case ENOENT:
      return ErrorKind::kNotFound;
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY:
      return ErrorKind::kFailedPrecondition;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EFBIG:
      return ErrorKind::kResourceExhausted;
    case EINVAL:
    case EAFNOSUPPORT:
    case ENAMETOOLONG:
      return ErrorKind::kInvalidArgument;
    // Includes 0 and every errno value not listed above.
    default:
      return ErrorKind::kUnknown;
  }
}

bool Error::Is(ErrorKind kind) const {
  // Starts with this error itself and ends at the innermost one, whose cause is null.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace keyferry
