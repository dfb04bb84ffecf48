#pragma once
// A Ctrl-C held back from code that would lose it. Making a NumPy str scalar
// runs the signal handlers and then clears what they raised, so a SIGINT that
// comes while a conversion has NumPy make its items one by one would end in a
// KeyboardInterrupt cleared at once: the call would run to its end. While a
// HeldSigint lives, a SIGINT only marks itself held (no handler runs on its
// account inside that making); answer() hands a held one to the handler it was
// meant for, delivered again at a point where what the handler raises stays
// pending. Needs the interpreter lock, which serializes the nested holders: the
// outermost installs and restores the process's SIGINT action.
#include <Python.h>

namespace vostrel::py {

class HeldSigint {
 public:
  // Holds SIGINT when it has a handler (the interpreter's, or anyone's);
  // without one (default action, ignored) nothing is held or changed.
  HeldSigint();
  // Restores the action; a signal still held is delivered again, for the next
  // signal check to answer.
  ~HeldSigint();
  HeldSigint(const HeldSigint&) = delete;
  HeldSigint& operator=(const HeldSigint&) = delete;

  // Before each item: a held signal delivered again and the handlers run
  // (the first time whether or not one is held). False with the handler's
  // exception pending when it raised.
  bool answer();

 private:
  bool installed_ = false;
  bool checked_ = false;
};

}  // namespace vostrel::py
