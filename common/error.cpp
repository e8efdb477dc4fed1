/*
 * Errors are shared, immutable nodes, each pointing to the node of its cause. Adding a layer
 * allocates one node and shares the rest of the chain. Kind, Is and Errno walk from the outermost
 * node inward, and success is a null rep_, for which those walks do not start.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace nv {

Error Error::New(std::string msg, ErrKind kind) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(msg);
  r->kind = kind;
  return Error(std::move(r));
}

Error Error::WithCause(std::string msg, const Error& cause) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(msg);
  r->cause = cause.rep_;
  return Error(std::move(r));
}

const Error& Error::Sentinel(std::string msg, ErrKind kind) {
  return *new Error(New(std::move(msg), kind));  // deliberately leaked: see the header
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  // The new node keeps kind kGeneric and err_no 0, so Kind and Errno look past it to the cause.
  return WithCause(std::move(msg), cause);
}

Error Error::FromErrno(std::string_view op, int err) {
  auto r = std::make_shared<Rep>();
  // Go prints errno texts in lower case ("connection refused"); log readers match that.
  std::string text = std::strerror(err);
  // Lowers a leading capital only if no second capital follows, so "Connection refused" becomes
  // "connection refused" but a leading acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  r->msg = std::string(op) + ": " + text;
  r->err_no = err;
  switch (err) {
    case ETIMEDOUT:
      r->kind = ErrKind::kTimeout;
      break;
    case EBADF:
      r->kind = ErrKind::kClosed;
      break;
    default:
      r->kind = ErrKind::kGeneric;
  }
  return Error(std::move(r));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->msg : kEmpty;
}

ErrKind Error::Kind() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->kind != ErrKind::kGeneric) return r->kind;
  }
  return ErrKind::kGeneric;
}

// Without the rep_ test, success would match kGeneric, which Kind returns for an empty chain.
bool Error::IsKind(ErrKind k) const { return rep_ && Kind() == k; }

bool Error::Is(const Error& target) const {
  // An empty target matches only success. Otherwise nodes are compared by address, so two errors
  // with equal text are still different.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->err_no) return r->err_no;
  }
  return 0;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

const Error& ErrEOF = Error::Sentinel("EOF", ErrKind::kEof);
const Error& ErrUnexpectedEOF = Error::Sentinel("unexpected EOF", ErrKind::kEof);
const Error& ErrClosed = Error::Sentinel("use of closed network connection", ErrKind::kClosed);
const Error& ErrTimeout = Error::Sentinel("i/o timeout", ErrKind::kTimeout);
const Error& ErrShortWrite = Error::Sentinel("short write");
const Error& ErrCanceled = Error::Sentinel("context canceled", ErrKind::kCanceled);
const Error& ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded", ErrKind::kDeadline);

}  // namespace nv
