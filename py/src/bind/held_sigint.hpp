#pragma once
// A Ctrl-C held back from NumPy's making of str items. A NumPy str scalar's
// making calls str(), whose signal check runs the handlers, and the scalar
// type's constructor then clears what they raised and makes the item another
// way: a SIGINT that comes while NumPy makes items one by one would end in a
// KeyboardInterrupt cleared at once, and the call would run to its end. Only
// the thread that runs the handlers (the main thread of the main interpreter)
// loses one there; on any other the signal's mark waits for that thread, so
// nothing is held. Nor is anything held while the caller's code runs: only a
// read whose steps are NumPy's own item making holds, on that thread.
//
// While a hold is in force a SIGINT only marks itself held; answer() hands a
// held one back to the action it was meant for, raised again on this thread,
// and runs the handlers at a point where what they raise stays pending. The
// holding action is the process's only from hold() to release(), and a read
// releases it before it gives the interpreter lock up. Where NumPy's item
// access is Python code (chararray's) the lock may still pass to another
// thread in between, whose code may meet the action: a child it forks gets
// the replaced action back; an action it sets is kept, and none is installed
// over it (it may pass signals on to the holding action, saved as the one it
// replaced); the holding action, put back by whoever saved it, passes each
// signal on to the action it replaced.
#include <Python.h>

namespace vostrel::py {

class HeldSigint {
 public:
  HeldSigint() = default;
  // Releases the hold.
  ~HeldSigint();
  HeldSigint(const HeldSigint&) = delete;
  HeldSigint& operator=(const HeldSigint&) = delete;

  // Holds SIGINT where the making of items would lose it: on the thread that
  // runs the handlers, SIGINT unblocked there and handled (neither the
  // default action nor ignored); elsewhere nothing is held or changed. Then
  // runs the handlers, for a signal marked before the hold began, which the
  // first item's making would answer and clear. False with the exception
  // pending when the look-up or a handler raised. Called again after
  // release(), holds again.
  bool hold();

  // Before each item: a held signal handed back and the handlers run. False
  // with the handler's exception pending when it raised.
  bool answer();

  // Ends the hold: the replaced action back (unless another was set
  // meanwhile, which is kept), and a signal still held raised again, for the
  // next signal check to answer.
  void release();

 private:
  enum class Where { Unknown, Holds, Not };
  Where where_ = Where::Unknown;
  bool installed_ = false;
};

}  // namespace vostrel::py
