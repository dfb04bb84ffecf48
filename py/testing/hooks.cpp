// Test-only module `vostrel._vostrel_testing`: entry points that drive the
// binding toolkit, the error mapping and the call shapes before real methods
// exist. Its exec step adopts the exception classes of `vostrel._vostrel`, so
// what it raises are that module's very classes.
#include <Python.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/interrupt.hpp"
#include "bind/lazy_error.hpp"
#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/model/model.hpp"
#include "lib/multiclass/multiclass_model.hpp"
#include "lib/multiclass/multiclass_table_model.hpp"
#include "lib/common/arrays.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/table_model/table_model.hpp"
#include "error/format.hpp"
#include "explain/driver.hpp"
#include "prune/keep_budget.hpp"
#include "serialize/save.hpp"
#include "parallel/serve.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::py::testing {

// Gives the Python tests direct access to argument binding, conversion, error mapping, call shapes
// and model documents. A typical hook binds its arguments to slots through an `FnDesc`, converts
// them while it holds the interpreter lock, runs plain C++ work and then turns the result or error
// into a Python object. `testing_exec` has to run first, since it adopts the exception classes and
// publishes the function table and the two record types. Some effects outlive the call that made
// them: a work-thread fault stays until it is restored, and a poisoned pool cache stays for the
// life of the process.
PyObject* numpy_probe(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* record_digest(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* band_axis_for_testing(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

namespace {

// ---- error mapping ---------------------------------------------------------

bool invariant_from_name(std::string_view name, Invariant& out) {
  // Pairs each accepted spelling with its enumerator. A new `Invariant` needs a row here, and the
  // array length of 6 raised with it, before the tests can name it.
  constexpr std::array<std::pair<std::string_view, Invariant>, 6> names{{
      {"FeatureBudget", Invariant::FeatureBudget},
      {"Decomposability", Invariant::Decomposability},
      {"MassConservation", Invariant::MassConservation},
      {"Reconstruction", Invariant::Reconstruction},
      {"VarianceSum", Invariant::VarianceSum},
      {"ThreeWayEqual", Invariant::ThreeWayEqual},
  }};
  for (const auto& [n, inv] : names) {
    if (n == name) {
      out = inv;
      return true;
    }
  }
  // An unknown name leaves `out` untouched and sets no Python error, so the caller has to raise
  // one.
  return false;
}

constexpr const char* raise_core_error_params[] = {"kind", "payload", "cells", "budget"};
// `kind` and `payload` are required. `cells` and `budget` are optional, as they matter to one kind
// alone.
constexpr FnDesc raise_core_error_desc{"raise_core_error", raise_core_error_params, 2};

// Builds the engine error that `kind` names, maps it to a lazy Python error and raises that. For
// example, kind `shape_mismatch` with payload `bad rows` follows the path of an engine shape error
// with that text.
PyObject* raise_core_error_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  if (!extract_fastcall(raise_core_error_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string kind;
  std::string payload;
  // Both stay 0 when omitted and are read in the `table_budget_exceeded` branch alone; other kinds
  // convert them and then ignore them.
  std::uint64_t cells = 0;
  std::uint64_t budget = 0;
  if (!convert_arg(slots[0], "kind", to_utf8, kind) || !convert_arg(slots[1], "payload", to_utf8, payload))
    return nullptr;
  if (!is_absent(slots[2]) && !convert_arg(slots[2], "cells", to_u64, cells)) return nullptr;
  if (!is_absent(slots[3]) && !convert_arg(slots[3], "budget", to_u64, budget)) return nullptr;
  CoreError err;
  if (kind == "invalid_input") {
    err = CoreError::invalid_input(payload);
  } else if (kind == "dtype_mismatch") {
    err = CoreError::dtype_mismatch(payload);
  } else if (kind == "shape_mismatch") {
    err = CoreError::shape_mismatch(payload);
  } else if (kind == "invalid_config") {
    err = CoreError::invalid_config(payload);
  } else if (kind == "invariant_violated") {
    // For this kind the payload is the name of an invariant and not a message, so an unknown name
    // ends as a ValueError of the hook itself.
    Invariant inv{};
    if (!invariant_from_name(payload, inv)) {
      PyErr_SetString(PyExc_ValueError, "unknown invariant");
      return nullptr;
    }
    err = CoreError::invariant_violated(inv);
  } else if (kind == "exactness_firewall") {
    err = CoreError::exactness_firewall(payload);
  } else if (kind == "table_budget_exceeded") {
    err = CoreError::table_budget_exceeded(payload, cells, budget);
  } else if (kind == "serialization") {
    err = CoreError::serialization(payload);
  } else if (kind == "internal") {
    err = internal_error(payload);
  } else if (kind == "allocation_failed") {
    err = allocation_failed(payload);
  } else {
    PyErr_SetString(PyExc_ValueError, "unknown error kind");
    return nullptr;
  }
  // Built on a thread without the lock, as engine results are.
  std::optional<LazyError> lazy;
  {
    // The inner block ends the release before `raise_error` runs, because setting a Python
    // exception needs the lock. `lazy` is declared outside the block so that the error survives
    // it.
    ReleaseGil released;
    lazy.emplace(core_error_to_pyerr(std::move(err)));
  }
  return raise_error(*lazy);
}

constexpr const char* raise_lazy_params[] = {"constructor", "message"};
constexpr FnDesc raise_lazy_desc{"raise_lazy", raise_lazy_params, 2};

// Reaches the lazy constructors by name, without a `CoreError` in between as in
// `raise_core_error_hook`.
PyObject* raise_lazy_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!extract_fastcall(raise_lazy_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string which;
  std::string message;
  if (!convert_arg(slots[0], "constructor", to_utf8, which) || !convert_arg(slots[1], "message", to_utf8, message))
    return nullptr;
  // Stays empty when no name below matches, which is how an unknown constructor is told apart
  // after the lock is back.
  std::optional<LazyError> lazy;
  {
    ReleaseGil released;
    // The comparisons are independent, but `which` can equal one literal at most, so `lazy` is
    // filled once or not at all.
    if (which == "lazy_vostrel_error") lazy.emplace(lazy_vostrel_error(message));
    if (which == "lazy_invariant_error") lazy.emplace(lazy_invariant_error(message));
    if (which == "lazy_exactness_error") lazy.emplace(lazy_exactness_error(message));
    if (which == "lazy_serialization_error") lazy.emplace(lazy_serialization_error(message));
    if (which == "lazy_internal_error") lazy.emplace(lazy_internal_error(message));
    if (which == "lazy_memory_error") lazy.emplace(lazy_memory_error(message));
    // Takes a fixed literal, so the `message` argument has no effect for this constructor.
    if (which == "lazy_internal_error_static") lazy.emplace(lazy_internal_error_static("the fit thread panicked"));
    if (which == "raise_value_error") lazy.emplace(raise_value_error(message));
    // A message the interpreter cannot decode.
    if (which == "invalid_utf8") lazy.emplace(lazy_internal_error(message + "\xff"));
  }
  // Raised here and not inside the block above, since `PyErr_SetString` must not be called without
  // the lock.
  if (!lazy) {
    PyErr_SetString(PyExc_ValueError, "unknown constructor");
    return nullptr;
  }
  return raise_error(*lazy);
}

// ---- call shapes -------------------------------------------------------------

struct LoopReport {
  std::size_t width = 0;      // current_num_threads() inside the work
  std::size_t threads = 0;    // distinct threads that ran loop bodies
};

// The work shared by the three call-shape hooks. It touches no Python objects, so a shape can run
// it without the lock. With `tasks` at 0 no body runs and `threads` is 0.
Result<LoopReport> run_loop(std::size_t tasks) {
  LoopReport report;
  report.width = parallel::current_num_threads();
  std::mutex m;
  std::set<std::thread::id> seen;
  // Each body adds one thread id, so `threads` cannot exceed `tasks`: a pool of width 4 given a
  // single task reports (4, 1). Tests that want to see several threads need enough tasks.
  parallel::for_each_index(tasks, [&](std::size_t) {
    // Loop bodies can run at the same time and `std::set` has no locking of its own.
    std::lock_guard lock(m);
    seen.insert(std::this_thread::get_id());
  });
  report.threads = seen.size();
  return report;
}

// Used as the conversion step of the call shapes. The casts matter because `Py_BuildValue` reads
// variadic arguments and `n` expects a `Py_ssize_t`.
PyObject* loop_report_to_py(LoopReport r) {
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(r.width), static_cast<Py_ssize_t>(r.threads));
}

constexpr const char* shape_params[] = {"n_jobs", "tasks"};
// The two descriptors share their parameter list and differ in the function name alone, which lets
// `shape_args` serve both hooks.
constexpr FnDesc serving_desc{"serving_loop", shape_params, 0};
constexpr FnDesc one_off_desc{"one_off_loop", shape_params, 0};

// Returns false with a Python error set. An absent `n_jobs` leaves the optional empty, which is
// not the same as a width of 0 and is left to the call shape to resolve.
bool shape_args(const FnDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::optional<std::size_t>& n_jobs, std::size_t& tasks) {
  PyObject* slots[2];
  if (!extract_fastcall(d, args, nargs, kwnames, slots)) return false;
  if (!convert_opt_arg(slots[0], "n_jobs", to_usize, n_jobs)) return false;
  // The default is written before the slot is looked at, so an absent `tasks` gives 64 whatever
  // value the caller started with.
  tasks = 64;
  return is_absent(slots[1]) || convert_arg(slots[1], "tasks", to_usize, tasks);
}

PyObject* serving_loop_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::size_t> n_jobs;
  std::size_t tasks = 0;
  if (!shape_args(serving_desc, args, nargs, kwnames, n_jobs, tasks)) return nullptr;
  // `tasks` is captured by value, so the work does not depend on this frame for it.
  return serving_call(n_jobs, [tasks] { return run_loop(tasks); }, loop_report_to_py);
}

PyObject* one_off_loop_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<std::size_t> n_jobs;
  std::size_t tasks = 0;
  if (!shape_args(one_off_desc, args, nargs, kwnames, n_jobs, tasks)) return nullptr;
  return one_off_call(n_jobs, [tasks] { return run_loop(tasks); }, loop_report_to_py);
}

constexpr const char* fit_params[] = {"n_jobs", "fit_pool_width", "tasks"};
// None of the three parameters is required, so `fit_loop()` runs with 64 tasks and both widths
// unset.
constexpr FnDesc fit_desc{"fit_loop", fit_params, 0};

// Takes two widths where the other loop hooks take one, so that a test can set the pool width of
// the fit apart from `n_jobs`.
PyObject* fit_loop_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  if (!extract_fastcall(fit_desc, args, nargs, kwnames, slots)) return nullptr;
  std::optional<std::size_t> n_jobs;
  std::optional<std::size_t> fit_pool_width;
  std::size_t tasks = 64;
  if (!convert_opt_arg(slots[0], "n_jobs", to_usize, n_jobs) ||
      !convert_opt_arg(slots[1], "fit_pool_width", to_usize, fit_pool_width) ||
      (!is_absent(slots[2]) && !convert_arg(slots[2], "tasks", to_usize, tasks)))
    return nullptr;
  // Comes after the conversions, so a bad argument fails before any fit preparation, and before
  // `fit_call`, which starts the work.
  prepare_fit(n_jobs);
  return fit_call(fit_pool_width, n_jobs, [tasks] { return run_loop(tasks); }, loop_report_to_py);
}

PyObject* default_pool_width_hook(PyObject*, PyObject*) {
  // Asks for the width without building the pool, so a test can check whether earlier calls
  // created it.
  auto w = parallel::default_pool_width_if_built();
  if (!w) Py_RETURN_NONE;
  return PyLong_FromSize_t(*w);
}

PyObject* serve_pool_widths_hook(PyObject*, PyObject*) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // `PyList_Append` takes its own reference, so `item` drops ours at the end of each turn. An
  // early return also releases the partly filled list.
  for (std::size_t w : parallel::serve_pool_widths_for_testing()) {
    Ref item = Ref::steal(PyLong_FromSize_t(w));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Leaves the serve-pool cache mutex poisoned, as a holder failing inside it would.
PyObject* poison_serve_pool_cache_hook(PyObject*, PyObject*) {
  try {
    // The guard is a local of the try block, so the exception destroys it while the stack unwinds.
    // That is what makes the mutex see a failed holder, where a normal exit would not. The
    // exception is then swallowed and the hook returns None.
    parallel::PoisonMutex::Guard guard(parallel::serve_pool_cache_mutex_for_testing());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  Py_RETURN_NONE;
}

// ---- panic guard -------------------------------------------------------------

constexpr const char* throw_params[] = {"what"};
// One required argument, which selects the exception and, for an unlisted value, becomes its
// message.
constexpr FnDesc throw_desc{"throw_cpp", throw_params, 1};

// Leaves by an exception on each path that got past conversion, so the hook depends on being
// called through the guarded method wrapper. `released` is a local and is destroyed by the
// unwinding before the exception leaves this function.
PyObject* throw_cpp_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!extract_fastcall(throw_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string what;
  if (!convert_arg(slots[0], "what", to_utf8, what)) return nullptr;
  // Thrown with the lock released, as engine code would.
  ReleaseGil released;
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "length_error") throw std::length_error("vector::reserve");
  // An int does not derive from `std::exception`, so this exercises the guard's handling of a
  // value without a message.
  if (what == "unknown") throw 42;
  if (what == "worker") {
    // Fails in one task out of eight, so that the exception starts inside a parallel loop body and
    // has to be carried back to the thread that called the loop.
    parallel::for_each_index(8, [](std::size_t i) {
      if (i == 5) throw std::runtime_error("task failed");
    });
  }
  // Reached for names not handled above: `boom` throws a runtime error with the text `boom`.
  throw std::runtime_error(what);
}

constexpr const char* thread_params[] = {"what", "observed"};
constexpr FnDesc thread_desc{"thread_body", thread_params, 1};

// Runs a body as a long call runs its work, with an inbox as an observed fit
// does (observed, the default) or without; a body that throws ends as
// InternalError "the fit thread panicked", one that ran out of memory as
// MemoryError. "where" returns whether the body ran on the calling thread.
PyObject* thread_body_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // With `what` set to `throw`, `bad_alloc` or `where` the body does as named, and with
  // `caller_throws` it takes the separate branch below. Another value returns the thread count
  // seen inside the work.
  PyObject* slots[2];
  if (!extract_fastcall(thread_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string what;
  if (!convert_arg(slots[0], "what", to_utf8, what)) return nullptr;
  bool observed = true;
  // Tests for a null slot and not with `is_absent`, so a None that reaches this slot goes to the
  // bool converter and does not stand for the default.
  if (slots[1] != nullptr && !convert_arg(slots[1], "observed", to_bool, observed)) return nullptr;
  // Written by the work and read after `run_long_call` has returned true, so it needs no atomic.
  // The failing bodies throw before they write it.
  std::size_t result = 0;
  // The stop flag shared by the call and its work. It is atomic because the work can poll it from
  // another thread while the caller sets it.
  std::atomic<bool> flag{false};
  auto inbox = std::make_shared<CallerInbox>();
  // Taken before the call starts, as the work compares its own thread with this one.
  const pthread_t caller = pthread_self();
  if (what == "caller_throws") {
    // A request that throws on the caller's side: the call stops the work and
    // fails only once the work has ended. Returns (whether the work saw the
    // stop, whether it had ended by then, the call's exception).
    std::atomic<bool> saw_stop{false}, ended{false};
    // A true return means the call succeeded, which is the unexpected outcome here and ends as an
    // AssertionError.
    if (run_long_call(
            flag,
            [&] {
              // The work only queues this request. The throw happens when the caller takes it, on
              // the caller's side.
              inbox->post([](bool) -> bool { throw std::runtime_error("caller side failed"); });
              // Polls for at most 500 rounds of 10 ms, about 5 seconds, so a stop that is not
              // signalled shows up as False in the result and does not hang the test.
              for (int i = 0; i < 500 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              saw_stop = flag.load();
              // Long enough that a caller leaving early would be seen.
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              // Set as the last act of the work. If the caller returned early, the tuple built
              // below would show False for it.
              ended = true;
            },
            inbox)) {
      PyErr_SetString(PyExc_AssertionError, "the caller's failure did not fail the call");
      return nullptr;
    }
    // Takes the exception out of the thread state so that it can be returned as a value. A
    // function that returned a result with an exception still pending would be reported by Python
    // as a SystemError.
    Ref exc = take_pending_exception();
    // `O` adds a reference of its own, so `exc` can still release the one it holds.
    return Py_BuildValue("(OOO)", saw_stop ? Py_True : Py_False, ended ? Py_True : Py_False, exc.get());
  }
  if (!run_long_call(
          flag,
          [&] {
            if (what == "throw") throw std::runtime_error("fit failed");
            if (what == "bad_alloc") throw std::bad_alloc();
            // `where` gives 1 when the body ran on the calling thread and 0 when it ran on another
            // one.
            result = what == "where" ? (pthread_equal(caller, pthread_self()) != 0 ? 1 : 0)
                                     : parallel::current_num_threads();
          },
          observed ? inbox : nullptr))
    return nullptr;
  return PyLong_FromSize_t(result);
}

constexpr const char* fault_params[] = {"fault"};
// The argument has to be passed, even to restore: `fault_work_threads(None)` clears the fault,
// while a call without arguments is refused.
constexpr FnDesc fault_desc{"fault_work_threads", fault_params, 1};

// Makes this module's long calls find no work thread: "start" (the start is
// refused), "probe" (the started thread cannot have its memory); None restores.
PyObject* fault_work_threads_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!extract_fastcall(fault_desc, args, nargs, kwnames, slots)) return nullptr;
  // The starting value covers None, so restoring takes the same path as setting. An unknown text
  // returns before the setting is changed.
  WorkThreadFault fault = WorkThreadFault::None;
  if (!is_absent(slots[0])) {
    std::string text;
    if (!convert_arg(slots[0], "fault", to_utf8, text)) return nullptr;
    if (text == "start") {
      fault = WorkThreadFault::Start;
    } else if (text == "probe") {
      fault = WorkThreadFault::Probe;
    } else {
      PyErr_SetString(PyExc_ValueError, "fault must be 'start', 'probe' or None");
      return nullptr;
    }
  }
  // The setting lasts beyond this call, so a test has to restore it or later long calls of this
  // module are affected too.
  fault_work_threads_for_testing(fault);
  Py_RETURN_NONE;
}

constexpr const char* caller_fork_params[] = {"what", "code"};
constexpr FnDesc caller_fork_desc{"caller_fork", caller_fork_params, 2};

// A long call whose work posts one request and waits for its answer, as a
// bag waits for the observer's; the request's live step calls `code`. With
// "signal" the work first sends SIGUSR1 to the calling thread (its own blocks
// the process's signals), which takes it before that post wakes it, so the
// wake that takes the request runs the signal handler before it; with "throw" the live
// step throws a C++ exception after `code` returned. With "queued" the work
// posts a first request whose live step waits until two more, each calling
// `code`, are queued behind it, sending SIGUSR1 before it posts them: the
// wake that takes the second runs the handler with the third still queued,
// whose release locks a mutex the work holds until the second is answered,
// as an event of another bag waits in an observed fit.
PyObject* caller_fork_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!extract_fastcall(caller_fork_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string what;
  if (!convert_arg(slots[0], "what", to_utf8, what)) return nullptr;
  // A borrowed reference, which the argument array keeps valid until this hook returns. The
  // requests therefore must not outlive the call.
  PyObject* code = slots[1];
  const pthread_t caller = pthread_self();
  // Held through `shared_ptr` on both sides, because the waiting work and the destructor that
  // answers can finish in either order.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool given = false;
  };
  // Answers when the request's last copy goes, as the observer's reply does.
  struct Teller {
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    // Sets `given` and notifies under the mutex, so a waiter cannot miss the change between its
    // test and its sleep. The destructor blocks while another thread holds the mutex, which the
    // `queued` case makes use of.
    ~Teller() {
      std::lock_guard g(answer->m);
      answer->given = true;
      answer->cv.notify_all();
    }
  };
  // Waits on the stored flag and not on the notification alone, so an answer given before the wait
  // began returns at once, and so does one seen after a spurious wakeup.
  auto wait_for = [](Answer& a) {
    std::unique_lock lk(a.m);
    a.cv.wait(lk, [&] { return a.given; });
  };
  std::atomic<bool> flag{false};
  auto inbox = std::make_shared<CallerInbox>();
  auto calling_code = [code](std::shared_ptr<Teller> teller) {
    // The request holds the teller by value, so dropping the last copy of the request answers it,
    // whether it ran or was discarded. A request that is not live skips `code` and reports
    // success. If `code` raises, the step returns false with the Python error pending.
    return [code, teller](bool live) -> bool { return !live || Ref::steal(PyObject_CallNoArgs(code)); };
  };
  if (what == "queued") {
    if (!run_long_call(
            flag,
            [&] {
              // `in_first` tells the work that the caller is inside the first request, and
              // `queued` lets that request finish. Together they hold the caller in place while
              // the next two requests are added.
              std::atomic<bool> in_first{false}, queued{false};
              // The captures are references to locals of the work. A failed post returns at once,
              // as the handshake below needs a caller that runs this step.
              if (!inbox->post([&](bool live) -> bool {
                    if (!live) return true;
                    in_first = true;
                    while (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return true;
                  }))
                return;
              while (!in_first && !flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              // Both tellers are made before the lock below is taken, and each is moved into its
              // request, so the work keeps no teller that would delay an answer.
              auto second = std::make_shared<Teller>(), third = std::make_shared<Teller>();
              // The answers are kept apart from the tellers, since the tellers are moved away
              // below and the work still has to wait on them.
              const std::shared_ptr<Answer> second_answer = second->answer, third_answer = third->answer;
              // From here until the unlock, releasing the third request blocks in its teller's
              // destructor. Code on the caller's thread that released it before answering the
              // second would therefore wait for a lock that waits for that answer.
              std::unique_lock hold(third_answer->m);
              // The caller is still held in the first request at this point, so the signal is
              // pending before the second and third requests exist.
              pthread_kill(caller, SIGUSR1);
              inbox->post(calling_code(std::move(second)));
              inbox->post(calling_code(std::move(third)));
              // Set after both posts, so the first request cannot end with fewer than two requests
              // queued behind it.
              queued = true;
              wait_for(*second_answer);
              // Must come between the two waits: the third teller needs this mutex to answer, and
              // `wait_for` locks the same non-recursive mutex on this thread.
              hold.unlock();
              wait_for(*third_answer);
            },
            inbox))
      return nullptr;
    Py_RETURN_NONE;
  }
  if (!run_long_call(
          flag,
          [&] {
            if (what == "signal") pthread_kill(caller, SIGUSR1);
            auto teller = std::make_shared<Teller>();
            // A separate hold on the answer, because the teller is dropped before the wait.
            const std::shared_ptr<Answer> answer = teller->answer;
            const bool throws = what == "throw";
            // Three outcomes are possible for a live step: a false return when `code` raised, a
            // C++ exception when `throws` is set, and true otherwise. The captured teller answers
            // once the request itself is destroyed, in each of the three cases.
            if (!inbox->post([code, throws, teller](bool live) -> bool {
                  if (!live) return true;
                  Ref r = Ref::steal(PyObject_CallNoArgs(code));
                  if (!r) return false;
                  if (throws) throw std::runtime_error("caller side failed");
                  return true;
                }))
              return;
            // Drops the work's own reference. Kept, it would stop the teller from being destroyed,
            // and the wait on the next line would not end.
            teller.reset();
            wait_for(*answer);
          },
          inbox))
    return nullptr;
  Py_RETURN_NONE;
}

// ---- argument extraction and converters -------------------------------------

constexpr const char* bind_params[] = {"x", "y", "weight", "n_jobs"};
// Two required and two optional names are enough to test positional, keyword, missing and unknown
// arguments. The values can be of any type, since this hook converts none of them.
constexpr FnDesc bind_desc{"_Hook.bind", bind_params, 2};

// Returns the slots it bound, None for absent ones (explicit None included
// for the None-default parameters).
PyObject* bind_args_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  if (!extract_fastcall(bind_desc, args, nargs, kwnames, slots)) return nullptr;
  Ref out = Ref::steal(PyTuple_New(4));
  if (!out) return nullptr;
  for (int i = 0; i < 4; ++i) {
    PyObject* v = slots[i] == nullptr ? Py_None : slots[i];
    // The slots are borrowed and `PyTuple_SetItem` takes over a reference, so each value needs one
    // of its own first. Without it the tuple would later release references it does not own.
    Py_INCREF(v);
    PyTuple_SetItem(out.get(), i, v);
  }
  return out.release();
}

constexpr const char* convert_params[] = {"kind", "value"};
constexpr FnDesc convert_desc{"convert", convert_params, 2};

// The overload for strings gives bytes objects, so a test can compare exact UTF-8 content. The
// length is passed, which keeps embedded zero bytes.
PyObject* vec_to_list(const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& s : v) {
    Ref b = Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!b || PyList_Append(list.get(), b.get()) < 0) return nullptr;
  }
  return list.release();
}

// `make` has to return a new reference or null with an error set. The `Ref` takes that reference,
// and a null ends the conversion and releases the partial list.
template <class T, class Make>
PyObject* vec_to_list(const std::vector<T>& v, Make make) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& x : v) {
    Ref item = Ref::steal(make(x));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Converts `value` as the named kind and hands back what the engine would see
// (strings as their UTF-8 bytes).
PyObject* convert_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter name given to the converters is `value` throughout, so error messages name the
  // argument the test passed. The locals left uninitialised below are read only when their
  // conversion succeeded.
  PyObject* slots[2];
  if (!extract_fastcall(convert_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string kind;
  if (!convert_arg(slots[0], "kind", to_utf8, kind)) return nullptr;
  PyObject* v = slots[1];
  const char* p = "value";
  if (kind == "u8") {
    std::uint8_t o;
    return convert_arg(v, p, to_u8, o) ? PyLong_FromUnsignedLong(o) : nullptr;
  }
  if (kind == "i8") {
    std::int8_t o;
    return convert_arg(v, p, to_i8, o) ? PyLong_FromLong(o) : nullptr;
  }
  if (kind == "u16") {
    std::uint16_t o;
    return convert_arg(v, p, to_u16, o) ? PyLong_FromUnsignedLong(o) : nullptr;
  }
  if (kind == "u32") {
    std::uint32_t o;
    return convert_arg(v, p, to_u32, o) ? PyLong_FromUnsignedLong(o) : nullptr;
  }
  if (kind == "u64") {
    std::uint64_t o;
    // Uses the long long form because C++ guarantees no more than 32 bits for `unsigned long`.
    return convert_arg(v, p, to_u64, o) ? PyLong_FromUnsignedLongLong(o) : nullptr;
  }
  if (kind == "usize") {
    std::size_t o;
    return convert_arg(v, p, to_usize, o) ? PyLong_FromSize_t(o) : nullptr;
  }
  if (kind == "opt_usize") {
    std::optional<std::size_t> o;
    if (!convert_opt_arg(v, p, to_usize, o)) return nullptr;
    // Separates a successful absent value, returned as None, from a failed conversion, which
    // returns null with the error set.
    if (!o) Py_RETURN_NONE;
    return PyLong_FromSize_t(*o);
  }
  if (kind == "f32") {
    float o;
    // The value passes through a 32-bit float and is widened again without rounding, so 0.1 comes
    // back as 0.10000000149011612 and shows the precision lost.
    return convert_arg(v, p, to_f32, o) ? PyFloat_FromDouble(o) : nullptr;
  }
  if (kind == "f64") {
    double o;
    return convert_arg(v, p, to_f64, o) ? PyFloat_FromDouble(o) : nullptr;
  }
  if (kind == "bool") {
    bool o;
    return convert_arg(v, p, to_bool, o) ? PyBool_FromLong(o) : nullptr;
  }
  if (kind == "str") {
    std::string o;
    return convert_arg(v, p, to_utf8, o) ? PyBytes_FromStringAndSize(o.data(), static_cast<Py_ssize_t>(o.size()))
                                         : nullptr;
  }
  if (kind == "str_vec") {
    std::vector<std::string> o;
    return convert_arg(v, p, to_str_vec, o) ? vec_to_list(o) : nullptr;
  }
  if (kind == "str_codes") {
    // (distinct labels, each item's index into them)
    std::vector<std::string> labels;
    std::vector<std::uint32_t> codes;
    // Adapts a converter with two outputs to `convert_arg`, which passes one: the labels go
    // through the normal output and the codes through the capture. Equal items share a code, so in
    // `["b", "a", "b"]` the first and last codes are the same.
    auto conv = [&](PyObject* obj, std::vector<std::string>& out) { return to_str_codes(obj, out, codes); };
    if (!convert_arg(v, p, conv, labels)) return nullptr;
    Ref l = Ref::steal(vec_to_list(labels));
    if (!l) return nullptr;
    Ref c = Ref::steal(vec_to_list(codes, [](std::uint32_t x) { return PyLong_FromUnsignedLong(x); }));
    if (!c) return nullptr;
    // `PyTuple_Pack` adds its own references, so `l` and `c` release theirs on return.
    return PyTuple_Pack(2, l.get(), c.get());
  }
  if (kind == "u32_vec") {
    std::vector<std::uint32_t> o;
    return convert_arg(v, p, to_u32_vec, o)
               ? vec_to_list(o, [](std::uint32_t x) { return PyLong_FromUnsignedLong(x); })
               : nullptr;
  }
  if (kind == "usize_vec") {
    std::vector<std::size_t> o;
    return convert_arg(v, p, to_usize_vec, o) ? vec_to_list(o, [](std::size_t x) { return PyLong_FromSize_t(x); })
                                              : nullptr;
  }
  if (kind == "bool_vec") {
    std::vector<bool> o;
    if (!convert_arg(v, p, to_bool_vec, o)) return nullptr;
    // `std::vector<bool>` packs its flags into bits, so they are spread out to one char each for
    // the list helper.
    std::vector<char> flags(o.begin(), o.end());
    return vec_to_list(flags, [](char x) { return PyBool_FromLong(x); });
  }
  // Reached when no branch matched, as each branch above returns.
  PyErr_SetString(PyExc_ValueError, "unknown converter kind");
  return nullptr;
}

// ---- type builder ------------------------------------------------------------

struct HookRecord {
  // The value stored inside the Python objects of both `_HookRecord` and `_HookSealed`, which is
  // why one `describe` can serve the two types.
  std::string label;
  std::uint32_t count = 0;
};

constexpr const char* record_new_params[] = {"label", "count"};
constexpr FnDesc record_new_desc{"_HookRecord.__new__", record_new_params, 1};

PyObject* sealed_type = nullptr;  // borrowed from the module that owns it

// Uses the tuple and dict form of extraction, because `tp_new` receives its arguments that way and
// not as a fastcall array. The record is filled before the object is allocated, so a bad argument
// leaves no half-made object behind.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!extract_tuple_dict(record_new_desc, args, kwargs, slots)) return nullptr;
  HookRecord rec;
  if (!convert_arg(slots[0], "label", to_utf8, rec.label)) return nullptr;
  if (!is_absent(slots[1]) && !convert_arg(slots[1], "count", to_u32, rec.count)) return nullptr;
  // Allocates with the `type` it was called with. `release` hands the new reference over to
  // Python.
  return new_record(type, std::move(rec)).release();
}

constexpr const char* describe_params[] = {"prefix"};
constexpr FnDesc describe_desc{"_HookRecord.describe", describe_params, 0};

// Bound in both method tables, so `self` may be of either type. Label `a` with count 3 and prefix
// `p` gives `pa#3`, and without a prefix or a count it gives `a#0`.
PyObject* record_describe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!extract_fastcall(describe_desc, args, nargs, kwnames, slots)) return nullptr;
  std::string prefix;
  if (!is_absent(slots[0]) && !convert_arg(slots[0], "prefix", to_utf8, prefix)) return nullptr;
  const HookRecord& rec = record_of<HookRecord>(self);
  const std::string text = prefix + rec.label + "#" + std::to_string(rec.count);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr FnDesc seal_desc{"_HookRecord.seal", {}, 0};

// Returns a _HookSealed, the way a model method returns a model object.
PyObject* record_seal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passes an empty slot list, so the call is used purely to refuse arguments.
  if (!extract_fastcall(seal_desc, args, nargs, kwnames, {})) return nullptr;
  // Copies the record, so the sealed object has its own label and does not depend on `self`.
  // `sealed_type` must already be set, which `add_hook_types` does while the module is loaded.
  return new_record(reinterpret_cast<PyTypeObject*>(sealed_type), HookRecord(record_of<HookRecord>(self))).release();
}

PyMethodDef record_methods[] = {
    fastcall_method<record_describe>("describe",
                                     VOSTREL_TEXT_SIGNATURE("describe", "$self, prefix=None",
                                                            "The label and count, after an optional prefix.")),
    fastcall_method<record_seal>("seal", VOSTREL_TEXT_SIGNATURE("seal", "$self", "A sealed copy.")),
    {nullptr, nullptr, 0, nullptr},
};

// Leaves out `seal`, so a sealed record can be described but not sealed again.
PyMethodDef sealed_methods[] = {
    fastcall_method<record_describe>("describe",
                                     VOSTREL_TEXT_SIGNATURE("describe", "$self, prefix=None",
                                                            "The label and count, after an optional prefix.")),
    {nullptr, nullptr, 0, nullptr},
};

// ---- hand-made multiclass models ---------------------------------------------

constexpr const char* multiclass_params[] = {"models", "class_labels", "cell_refit_report"};
constexpr FnDesc multiclass_desc{"multiclass_from_models", multiclass_params, 2};

// A real `_vostrel` class object by name (borrowed from the module).
PyObject* native_class(const char* name) {
  // Goes through the import system, so the class found is the one that real models are instances
  // of. A failed import or a missing name gives null with the Python error set.
  Ref native = Ref::steal(PyImport_ImportModule("vostrel._vostrel"));
  if (!native) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(native.get(), name));
  return cls.get();  // the module keeps it alive
}

// Wraps copies of fitted single-output models as the classes of a
// `_vostrel._MultiClassModel`, without the multiclass checks, so that cases
// no fit produces (no class, differing encoders, a cell-refit report) can be
// read through the real class. The report is (lambda, n_supports, n_blocked,
// n_rejected, guard_rows).
PyObject* multiclass_from_models_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The models have to be exact `_Model` instances, and each is copied, so the result does not
  // change the objects passed in. An empty sequence is accepted and gives a model without classes.
  std::array<PyObject*, 3> slots{};
  if (!extract_fastcall(multiclass_desc, args, nargs, kwnames, slots)) return nullptr;
  PyObject* model_cls = native_class("_Model");
  PyObject* mc_cls = native_class("_MultiClassModel");
  if (model_cls == nullptr || mc_cls == nullptr) return nullptr;
  // Kept as a mutable handle while it is filled and moved into the Python object at the end. Each
  // early return before that frees it.
  auto handle = std::make_shared<MultiClassHandle>();
  if (!convert_arg(slots[1], "class_labels", to_str_vec, handle->model.class_labels)) return nullptr;
  const Py_ssize_t n = PySequence_Size(slots[0]);
  // A negative size means that the object has no length, and the Python error is already set.
  if (n < 0) return nullptr;
  std::vector<std::vector<StopRecord>> reports;
  bool all_reported = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref owned = Ref::steal(PySequence_GetItem(slots[0], i));
    if (!owned) return nullptr;
    PyObject* item = owned.get();
    // An exact type comparison, which has to pass before `record_of` reads the object's memory as
    // a `PyModel`. A subclass instance is refused as well.
    if (reinterpret_cast<PyObject*>(Py_TYPE(item)) != model_cls) {
      PyErr_SetString(PyExc_TypeError, "models must be a sequence of _Model");
      return nullptr;
    }
    const ModelHandle& m = *record_of<PyModel>(item).handle;
    handle->model.classes.push_back(m.model);
    if (m.fit_reports) reports.push_back(*m.fit_reports);
    else all_reported = false;
  }
  // Computed after the classes are in place, since the required version is derived from the model
  // as assembled.
  handle->model.schema_version = required_schema_version(handle->model);
  // The reports are stored for the whole set of classes or not at all, which keeps them aligned by
  // class index. With three models of which two have reports, nothing is stored.
  if (all_reported && !reports.empty()) handle->class_fit_reports = std::move(reports);
  if (!is_absent(slots[2])) {
    CellRefitReport r;
    // `K` writes an `unsigned long long`, so the counts are parsed into variables of exactly that
    // type and then assigned to the report's fields. `lambda` is written in place through `d`.
    unsigned long long s = 0, b = 0, rej = 0, g = 0;
    if (!PyArg_ParseTuple(slots[2], "dKKKK", &r.lambda, &s, &b, &rej, &g)) return nullptr;
    r.n_supports = s;
    r.n_blocked = b;
    r.n_rejected = rej;
    r.guard_rows = g;
    handle->cell_refit_report = r;
  }
  // Moves the handle into the new object, after which the Python object keeps it alive.
  return new_record(reinterpret_cast<PyTypeObject*>(mc_cls), PyMultiClassModel{std::move(handle)}).release();
}


// ---- tables-only documents -------------------------------------------------

// A document hook's result: str for JSON, bytes for binary.
PyObject* document_object(std::variant<std::string, DocBytes>&& doc) {
  // The alternative held by the variant decides the Python type, so the work chooses the format
  // and this step needs no flag. It creates Python objects and therefore needs the lock.
  if (const auto* text = std::get_if<std::string>(&doc))
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  const DocBytes& bytes = std::get<DocBytes>(doc);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// Whether `obj` is exactly the native class `name`: TypeError `message` when
// it is not, the lookup's error when the class is missing.
bool is_native(PyObject* obj, const char* name, const char* message) {
  PyObject* cls = native_class(name);
  if (cls == nullptr) return false;
  // Guards the `record_of` calls that follow, which read the object as the named class without a
  // check of their own. It is an exact match, so subclasses are refused.
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != cls) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
  }
  return true;
}

// The rows of a document hook, slots 1 to 3: x, an optional cat_x and an
// optional ref_measure name, converted in that order.
struct DocumentRows {
  XColumns cols;
  std::optional<std::vector<std::vector<std::string>>> labels;
  std::optional<std::string> measure_name;
};

// Both document hooks put these three arguments in slots 1 to 3. Moving them in one parameter list
// without the other would make this read the wrong slots.
bool document_rows(std::span<PyObject* const> slots, DocumentRows& out) {
  if (!check_f32_array(slots[1], 2, "x") || !extract_x_matrix(slots[1], out.cols)) return false;
  if (!is_absent(slots[2])) {
    // Creates the outer optional first, so that labels which were given stay distinct from labels
    // left out, even when the list is empty. An absent `cat_x` later becomes a null pointer for
    // the design.
    out.labels.emplace();
    if (!to_label_columns(slots[2], *out.labels)) return false;
  }
  return convert_opt_arg(slots[3], "ref_measure", to_utf8, out.measure_name);
}

constexpr const char* tables_document_params[] = {"model", "x", "cat_x", "ref_measure", "binary"};
constexpr FnDesc tables_document_desc{"tables_document", tables_document_params, 2};

// The tables-only document of a fitted `_Model` over the rows of x: its whole
// purified bank (ungated, default overflow settings) as a TableModel, written
// as binary (default) or JSON.
PyObject* tables_document_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 5> slots{};
  if (!extract_fastcall(tables_document_desc, args, nargs, kwnames, slots)) return nullptr;
  if (!is_native(slots[0], "_Model", "model must be a _Model")) return nullptr;
  // A reference into the model's handle. The caller's argument array keeps the `_Model` object
  // alive during the call.
  const Model& m = record_of<PyModel>(slots[0]).handle->model;
  DocumentRows rows;
  if (!document_rows(slots, rows)) return nullptr;
  bool binary = true;
  if (!is_absent(slots[4]) && !convert_arg(slots[4], "binary", to_bool, binary)) return nullptr;
  // Holds nothing from Python: the rows were converted above and the result is text or bytes. A
  // failed step returns its error early through `VOSTREL_TRY`, and no partial document is
  // produced.
  auto work = [&]() -> Result<std::variant<std::string, DocBytes>> {
    const RefMeasure measure = VOSTREL_TRY(parse_ref_measure(rows.measure_name, 1.0f, 0.001f));
    const BinnedMatrix serve =
        VOSTREL_TRY(build_binned_design(m, rows.cols.columns, rows.labels ? &*rows.labels : nullptr));
    TableBank bank = VOSTREL_TRY(explain_model(m, serve, measure, OverflowPolicy{}, false, std::nullopt));
    // The bank is moved into the table model, so it cannot be used after this line.
    TableModel tm = build_table_model(m, std::move(bank));
    if (binary) return VOSTREL_TRY(encode_tables_bytes(tm));
    return VOSTREL_TRY(encode_tables_json(tm));
  };
  // `document_object` runs on the finished result, which keeps the Python object creation out of
  // the work.
  return current_pool_call(work, document_object);
}

// ---- multiclass tables-only documents ----------------------------------------

constexpr const char* mc_tables_document_params[] = {"mc", "x", "cat_x", "ref_measure", "keep", "binary"};
constexpr FnDesc mc_tables_document_desc{"multiclass_tables_document", mc_tables_document_params, 2};

// The multiclass tables document of a fitted `_MultiClassModel` over the rows
// of x: per class the whole purified bank (ungated, default overflow
// settings) on class 0's design, optionally thinned to one keep-set per class
// (no re-anchoring), with the model's labels; validated, then written as
// binary (default) or JSON.
PyObject* multiclass_tables_document_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 6> slots{};
  if (!extract_fastcall(mc_tables_document_desc, args, nargs, kwnames, slots)) return nullptr;
  if (!is_native(slots[0], "_MultiClassModel", "mc must be a _MultiClassModel")) return nullptr;
  // Copies the shared handle, so the classes stay alive while the work runs, whatever happens to
  // the Python object.
  const std::shared_ptr<const MultiClassHandle> h = record_of<PyMultiClassModel>(slots[0]).handle;
  DocumentRows rows;
  if (!document_rows(slots, rows)) return nullptr;
  // The nesting is class, then feature set, then raw feature ids. For two classes, `[[[0], [0,
  // 2]], [[1]]]` keeps the sets {0} and {0, 2} in the first class and {1} in the second.
  std::optional<std::vector<std::vector<std::vector<std::uint32_t>>>> keep;
  if (!convert_opt_arg(slots[4], "keep", to_u32_list_lists, keep)) return nullptr;
  bool binary = true;
  if (!is_absent(slots[5]) && !convert_arg(slots[5], "binary", to_bool, binary)) return nullptr;
  auto work = [&]() -> Result<std::variant<std::string, DocBytes>> {
    const MultiClassModel& mc = h->model;
    // Has to come before `classes[0]` is read below. A model with no classes can reach this hook,
    // as `multiclass_from_models` is able to make one.
    if (mc.classes.empty()) return fail(internal_error("multiclass model has no classes"));
    // Ensures that `(*keep)[c]` exists for each class in the loop. Two keep-sets for three classes
    // fail here with both counts in the message.
    if (keep && keep->size() != mc.classes.size())
      return fail(CoreError::shape_mismatch(str_cat("keep has ", keep->size(), " keep-sets for ",
                                                    mc.classes.size(), " classes")));
    const RefMeasure measure = VOSTREL_TRY(parse_ref_measure(rows.measure_name, 1.0f, 0.001f));
    // The rows are binned once, with the first class's grids, and the same design is given to
    // `explain_model` for each class.
    const BinnedMatrix serve =
        VOSTREL_TRY(build_binned_design(mc.classes[0], rows.cols.columns, rows.labels ? &*rows.labels : nullptr));
    MultiClassTableModel out;
    out.class_labels = mc.class_labels;
    for (std::size_t c = 0; c < mc.classes.size(); ++c) {
      TableBank bank = VOSTREL_TRY(explain_model(mc.classes[c], serve, measure, OverflowPolicy{}, false, std::nullopt));
      // Leaving out `keep` skips the thinning. That differs from an empty list for a class, which
      // reaches `retain_supports` with no sets.
      if (keep) {
        std::vector<FeatureSet> sets;
        // Brings each id list to the canonical form of a feature set before it is matched against
        // the supports in the bank.
        for (const std::vector<std::uint32_t>& ids : (*keep)[c]) sets.push_back(canonical_support(ids));
        bank = retain_supports(bank, sets);
      }
      out.classes.push_back(build_table_model(mc.classes[c], std::move(bank)));
    }
    // Runs after the last class is added and before either encoder, so an inconsistent model fails
    // with an error and is not written.
    VOSTREL_CHECK(out.validate());
    if (binary) return VOSTREL_TRY(encode_multiclass_tables_bytes(out));
    return VOSTREL_TRY(encode_multiclass_tables_json(out));
  };
  return current_pool_call(work, document_object);
}

// Whether a `_TableModel`'s or a `_MultiClassTableModel`'s serve cache has been filled.
constexpr const char* serve_cache_params[] = {"model"};
// The same one-name parameter list is used for `serve_plan_bytes` below. The descriptors differ in
// the function name that errors show.
constexpr FnDesc serve_cache_desc{"serve_cache_filled", serve_cache_params, 1};

PyObject* serve_cache_filled_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(serve_cache_desc, args, nargs, kwnames, slots)) return nullptr;
  PyObject* obj = slots[0];
  PyObject* cls = native_class("_TableModel");
  PyObject* mc_cls = native_class("_MultiClassTableModel");
  if (cls == nullptr || mc_cls == nullptr) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Looks at the cache cell without filling it, so a test can call this before and after a scoring
  // call to see when the build happens.
  if (type == mc_cls) return PyBool_FromLong(record_of<PyMultiClassTableModel>(obj).serve_cache->filled());
  if (type != cls) {
    PyErr_SetString(PyExc_TypeError, "expected a _TableModel or a _MultiClassTableModel");
    return nullptr;
  }
  return PyBool_FromLong(record_of<PyTableModel>(obj).serve_cache->filled());
}

constexpr FnDesc serve_plan_desc{"serve_plan_bytes", serve_cache_params, 1};

// The heap bytes of what the serve cache holds for a tables model's scoring:
// per class, the cell maps and the bank compiled under them, made afresh here
// as the cache makes them.
PyObject* serve_plan_bytes_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Accepts a single or a multiclass tables model and reduces both to parallel lists of models and
  // maps, so one loop does the counting. The object's own serve cache is neither read nor filled.
  std::array<PyObject*, 1> slots{};
  if (!extract_fastcall(serve_plan_desc, args, nargs, kwnames, slots)) return nullptr;
  PyObject* obj = slots[0];
  PyObject* cls = native_class("_TableModel");
  PyObject* mc_cls = native_class("_MultiClassTableModel");
  if (cls == nullptr || mc_cls == nullptr) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // A view into the models owned by `obj`, which the caller's arguments keep alive while the loop
  // below reads them.
  std::span<const TableModel> models;
  Result<std::vector<CellMaps>> maps;
  if (type == mc_cls) {
    models = record_of<PyMultiClassTableModel>(obj).model->classes;
    maps = class_serve_maps_collect(models);
  } else if (type == cls) {
    const TableModel& m = *record_of<PyTableModel>(obj).model;
    // Treats the single model as a list of one, with no copy of its tables.
    models = std::span<const TableModel>(&m, 1);
    Result<CellMaps> one = m.build_serve_maps();
    if (one) {
      // Puts a fresh empty vector in place, so that the one set of maps lands at index 0, matching
      // `models[0]`.
      maps.emplace();
      maps->push_back(std::move(*one));
    } else {
      maps = std::unexpected(std::move(one).error());
    }
  } else {
    PyErr_SetString(PyExc_TypeError, "expected a _TableModel or a _MultiClassTableModel");
    return nullptr;
  }
  // Handles a failed build from either branch. Past this line `maps` holds one entry for each
  // model, in the same order.
  if (!maps) return raise_core_error(std::move(maps).error());
  std::size_t bytes = 0;
  std::uint64_t box_reads = 0;
  for (std::size_t k = 0; k < models.size(); ++k) {
    const CellMaps& m = (*maps)[k];
    // Counts capacity and not size, because the memory held is what was allocated. The `CellMaps`
    // objects themselves are not part of the sum.
    bytes += compiled_bank_bytes(*m.compiled) + m.maps.capacity() * sizeof(CellMap);
    // Each map has a buffer of its own on top of its `CellMap` entry: a capacity of 10 adds 40
    // bytes.
    for (const CellMap& map : m.maps) bytes += map.bin_to_cell.capacity() * sizeof(std::uint32_t);
    // Added up over the classes, so a multiclass model reports the reads of one row scored for
    // each of its classes.
    box_reads += compiled_box_reads(models[k].bank, *m.compiled);
  }
  // The casts give the variadic call exactly the types that `n` and `K` read, in the order bytes,
  // then box reads.
  return Py_BuildValue("(nK)", static_cast<Py_ssize_t>(bytes), static_cast<unsigned long long>(box_reads));
}

// ---- module ------------------------------------------------------------------

PyMethodDef functions[] = {
    fastcall_method<raise_core_error_hook>(
        "raise_core_error", VOSTREL_TEXT_SIGNATURE("raise_core_error", "kind, payload, cells=None, budget=None",
                                                   "Raises the mapped exception of an engine error.")),
    fastcall_method<raise_lazy_hook>("raise_lazy", VOSTREL_TEXT_SIGNATURE("raise_lazy", "constructor, message",
                                                                          "Raises through a lazy constructor.")),
    fastcall_method<serving_loop_hook>(
        "serving_loop", VOSTREL_TEXT_SIGNATURE("serving_loop", "n_jobs=None, tasks=64",
                                               "Runs a parallel loop in the serving shape: (width, threads).")),
    fastcall_method<one_off_loop_hook>(
        "one_off_loop", VOSTREL_TEXT_SIGNATURE("one_off_loop", "n_jobs=None, tasks=64",
                                               "Runs a parallel loop in the one-off shape: (width, threads).")),
    fastcall_method<fit_loop_hook>(
        "fit_loop", VOSTREL_TEXT_SIGNATURE("fit_loop", "n_jobs=None, fit_pool_width=None, tasks=64",
                                           "Runs a parallel loop under the fits' discipline: (width, threads).")),
    noargs_method<default_pool_width_hook>(
        "default_pool_width", "The width of the process-wide default pool, None while it is not built."),
    noargs_method<serve_pool_widths_hook>("serve_pool_widths", "The widths of the cached serving pools."),
    noargs_method<poison_serve_pool_cache_hook>("poison_serve_pool_cache",
                                                "Poisons the serve-pool cache mutex (for this process, for good)."),
    fastcall_method<throw_cpp_hook>(
        "throw_cpp", VOSTREL_TEXT_SIGNATURE("throw_cpp", "what", "Throws a C++ exception through the guard.")),
    fastcall_method<thread_body_hook>("thread_body", VOSTREL_TEXT_SIGNATURE("thread_body", "what, observed=True",
                                                                            "Runs a body as a long call's work.")),
    fastcall_method<fault_work_threads_hook>(
        "fault_work_threads",
        VOSTREL_TEXT_SIGNATURE("fault_work_threads", "fault",
                               "Long calls find no work thread: 'start', 'probe', or None to restore.")),
    fastcall_method<caller_fork_hook>(
        "caller_fork", VOSTREL_TEXT_SIGNATURE("caller_fork", "what, code",
                                              "A long call whose one request's live step runs code.")),
    fastcall_method<bind_args_hook>(
        "bind", VOSTREL_TEXT_SIGNATURE("bind", "x, y, weight=None, n_jobs=None", "Binds its arguments by name.")),
    fastcall_method<convert_hook>("convert",
                                  VOSTREL_TEXT_SIGNATURE("convert", "kind, value", "Converts a value by kind.")),
    fastcall_method<numpy_probe>("numpy_probe",
                                 VOSTREL_TEXT_SIGNATURE("numpy_probe", "array",
                                                        "Exercises NumPy's array API under the stable ABI.")),
    fastcall_method<multiclass_from_models_hook>(
        "multiclass_from_models",
        VOSTREL_TEXT_SIGNATURE("multiclass_from_models", "models, class_labels, cell_refit_report=None",
                               "A _MultiClassModel over copies of fitted models, unchecked.")),
    fastcall_method<record_digest>(
        "record_digest", VOSTREL_TEXT_SIGNATURE("record_digest", "model",
                                                "A digest of a fitted model's whole record, floats by their bits.")),
    fastcall_method<tables_document_hook>(
        "tables_document",
        VOSTREL_TEXT_SIGNATURE("tables_document", "model, x, cat_x=None, ref_measure=None, binary=True",
                               "The tables-only document of a fitted model's full purified bank over x.")),
    fastcall_method<multiclass_tables_document_hook>(
        "multiclass_tables_document",
        VOSTREL_TEXT_SIGNATURE("multiclass_tables_document",
                               "mc, x, cat_x=None, ref_measure=None, keep=None, binary=True",
                               "The multiclass tables document of a fitted multiclass model's purified banks over x.")),
    fastcall_method<serve_cache_filled_hook>(
        "serve_cache_filled",
        VOSTREL_TEXT_SIGNATURE("serve_cache_filled", "model",
                               "Whether a _TableModel's or a _MultiClassTableModel's serve cache is filled.")),
    fastcall_method<serve_plan_bytes_hook>(
        "serve_plan_bytes",
        VOSTREL_TEXT_SIGNATURE("serve_plan_bytes", "model",
                               "(heap bytes, factored box reads a row) of a tables model's cell maps and compiled bank.")),
    fastcall_method<band_axis_for_testing>(
        "band_axis_for_testing",
        VOSTREL_TEXT_SIGNATURE("band_axis_for_testing", "tables_bytes, raw, band_of, repurify=True",
                               "A tables document with one raw feature's axis banded, re-purified when asked.")),
    {nullptr, nullptr, 0, nullptr},
};

int add_hook_types(PyObject* module) {
  // The basic size covers the whole `PyRecord<HookRecord>`, so the C++ record lies inside the
  // Python object. `dealloc_record` is the matching destructor and has to name the same record
  // type.
  Ref record = make_type({"_HookRecord",
                          VOSTREL_TEXT_SIGNATURE("_HookRecord", "label, count=None", "A record built by tp_new."),
                          static_cast<int>(sizeof(PyRecord<HookRecord>)), &new_entry<record_new>,
                          &dealloc_record<HookRecord>, record_methods, nullptr});
  if (!record) return -1;
  // Differs from the first type by its null constructor entry and its method table. The size and
  // the deallocator must stay the same, as `record_seal` places a `HookRecord` in it.
  Ref sealed = make_type({"_HookSealed", "A record that Python cannot construct.",
                          static_cast<int>(sizeof(PyRecord<HookRecord>)), nullptr, &dealloc_record<HookRecord>,
                          sealed_methods, nullptr});
  if (!sealed) return -1;
  sealed_type = sealed.get();  // the module keeps it alive
  if (PyObject_SetAttrString(module, "_HookRecord", record.get()) < 0) return -1;
  // The attribute gives the module its own reference, so the types survive when the two `Ref`
  // locals release theirs on return. The result, 0 or -1, becomes the status of the whole step.
  return PyObject_SetAttrString(module, "_HookSealed", sealed.get());
}

// Runs when the module is loaded. A return of -1 with an error set makes the import fail.
int testing_exec(PyObject* module) {
  Ref native = Ref::steal(PyImport_ImportModule("vostrel._vostrel"));
  // Stops at the first failure, with that step's error pending. The exception classes are adopted
  // before any function is published, so no hook can raise before they are in place.
  if (!native || adopt_exception_classes(native.get()) < 0 || watch_finalizing_thread() < 0) return -1;
  // Ends at the entry with a null name, so that sentinel has to stay last in `functions`. The
  // table also has to have static lifetime, because each function object keeps a pointer to its
  // definition.
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    // Binds the module as `self` and sets `__module__` from its name, as Python does for functions
    // listed in a module definition. The definition below lists none, so this loop is what
    // publishes them.
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn || PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
  }
  return add_hook_types(module);
}

// The exec slot points to the wrapped form of `testing_exec`, and the zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_entry<testing_exec>)},
    {0, nullptr},
};

// The size of 0 says that the module has no per-module state. Multi-phase initialisation requires
// a size that is not negative.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vostrel_testing", "Test-only entry points.", 0, nullptr, slots,
                          nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vostrel::py::testing

// Returns the definition and not a finished module. The import machinery then creates the module
// and runs the exec slot. The part after `PyInit_` has to match the last part of the module's
// import name.
PyMODINIT_FUNC PyInit__vostrel_testing() { return PyModuleDef_Init(&vostrel::py::testing::module_def); }
