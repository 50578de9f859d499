#pragma once

// A thread that serves many connections at once must never wait for the
// disk: while it waited it would hold up every connection it serves. Such a
// thread says so for as long as it runs a request, and an operation that
// would wait there fails at once with ErrorKind::would_wait, having done
// nothing; the request then runs again on a thread that may wait.
namespace waiting {

// Forbids waiting on this thread for as long as it lives.
class Forbidden {
 public:
  Forbidden();
  ~Forbidden();
  Forbidden(const Forbidden&) = delete;
  Forbidden& operator=(const Forbidden&) = delete;

 private:
  bool was_allowed_;
};

// Whether this thread may wait.
bool allowed();

}  // namespace waiting
