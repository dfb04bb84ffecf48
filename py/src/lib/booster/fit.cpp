// `_Booster.fit`: argument conversion and copies under the lock, the fit on a
// marshalled design with the lock released, and the observer relay.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/freed_unlocked.hpp"
#include "bind/gil.hpp"
#include "bind/interrupt.hpp"
#include "bind/panic.hpp"
#include "bind/types.hpp"
#include "engine/boost/fit.hpp"
#include "error/format.hpp"
#include "lib/common/arrays.hpp"
#include "lib/booster/booster.hpp"
#include "lib/call_shapes.hpp"
#include "lib/error_map.hpp"
#include "lib/common/feature_schema.hpp"
#include "lib/booster/fit_args.hpp"
#include "lib/booster/fit_single_output.hpp"
#include "lib/model/model.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "parallel/serve.hpp"

namespace vostrel::py {

const char* const booster_fit_doc = VOSTREL_TEXT_SIGNATURE(
    "fit",
    "$self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, cat_x=None, "
    "es_holdout=None, bag_groups=None, observer=None",
    "");

namespace {

constexpr const char* kFitParams[] = {"x",          "y",        "weight", "exposure",   "feature_names", "class_labels",
                                      "monotone",   "cat_x",    "es_holdout", "bag_groups", "observer"};
constexpr FnDesc kFitDesc{"_Booster.fit", kFitParams, 2};

// The checks and the pool of a fit, on the thread that carries it. The job's
// configuration copy (and so any hook reference) is dropped before returning.
Result<FittedModel> fit_with_config(FitJob& job) {
  struct DropConfig {
    FitJob& job;
    ~DropConfig() { job.booster.config.progress_hook.reset(); }
  } drop{job};
  const std::size_t n_features = numeric_count(job.x, job.x_in_place) + (job.cat_x ? job.cat_x->size() : 0);
  const MonotoneMap monotone = VOSTREL_TRY(parse_monotone(job.monotone, n_features));
  if (job.es_holdout && job.es_holdout->size() != job.y.size())
    return fail(CoreError::shape_mismatch(
        str_cat("es_holdout len ", job.es_holdout->size(), " != y len ", job.y.size())));
  if (job.cat_x && job.booster.config.validation_fraction &&
      job.booster.ts.leakage.tag == LeakageScheme::Tag::LeaveOneOut)
    return fail(CoreError::invalid_config(
        "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
        "mean-shift pathology); use 'kfold' (default) or 'ordered' (one-honest-holdout), or set "
        "validation_fraction=None"));
  auto work = [&] { return fit_single_output(job, monotone); };
  std::optional<std::size_t> fpw = job.booster.fit_pool_width, n_jobs = job.booster.n_jobs;
  Result<FittedModel> r = [&]() -> Result<FittedModel> {
    // An observed fit never occupies the default pool: its workers would block
    // on the observer, which may itself need the default pool.
    if (job.observed && !fpw && !n_jobs) return parallel::run_one_off(parallel::current_num_threads(), work);
    return parallel::run_in_fit_pool(fpw, n_jobs, work);
  }();
  job.x.clear();
  job.x_in_place.reset();
  job.cat_x.reset();
  return r;
}

PyObject* to_model(FittedModel&& fitted, bool with_exposure) {
  auto handle = std::make_shared<ModelHandle>(ModelHandle{std::move(fitted.model), std::move(fitted.fit_reports),
                                                             std::move(fitted.fit_categorical_bins)});
  handle->fitted_with_exposure = with_exposure;
  // Only an outer-bag fit records memberships (one per bag).
  if (!fitted.bag_membership.empty())
    handle->bags = OuterBagState{std::move(fitted.bag_partition), std::move(fitted.bag_intercepts),
                                 std::move(fitted.bag_membership)};
  return wrap_model(std::move(handle));
}

// ---- the observer relay ----

struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
};

// The first answer stands.
void answer(Reply& r, bool stop) {
  std::lock_guard g(r.m);
  if (!r.answer) r.answer = stop;
  r.cv.notify_all();
}

// Held by the copies of one event's request: a request dropped unanswered
// (the caller's side failed) answers stop when its last copy goes, so its bag
// never waits for an answer that cannot come.
struct ReplySender {
  std::shared_ptr<Reply> reply;
  bool stop = true;  // the answer, until the observer gave another
  ~ReplySender() {
    if (reply) answer(*reply, true);
  }
};

// One round's event as a request: the live step calls the observer and keeps
// the truth of its result (true: stop), the other sends it. Once the call
// holds an exception the observer is not called again and the answer is stop.
bool call_observer(PyObject* observer, const FitProgress& p, ReplySender& sender, bool live) {
  if (!live) {
    answer(*sender.reply, sender.stop);
    return true;
  }
  Ref eval = p.eval_deviance ? Ref::steal(PyFloat_FromDouble(*p.eval_deviance)) : Ref::borrow(Py_None);
  Ref result = Ref::steal(run_caller_code([&] {
    return PyObject_CallFunction(observer, "IIIdO", static_cast<unsigned>(p.bag), static_cast<unsigned>(p.trees),
                                 static_cast<unsigned>(p.n_trees), p.train_deviance, eval.get());
  }));
  const int truth = result ? run_caller_code([&] { return PyObject_IsTrue(result.get()); }) : -1;
  if (truth < 0) return false;
  sender.stop = truth != 0;
  return true;
}

// On the thread of the bag that finished a round, without the lock: the event
// goes to the caller, and the bag waits for its answer.
bool observer_hook(CallerInbox& inbox, PyObject* observer, const FitProgress& p) {
  try {
    auto reply = std::make_shared<Reply>();
    auto sender = std::make_shared<ReplySender>();
    sender->reply = reply;
    if (!inbox.post([observer, p, sender](bool live) { return call_observer(observer, p, *sender, live); }))
      return true;
    sender.reset();
    std::unique_lock lk(reply->m);
    reply->cv.wait(lk, [&] { return reply->answer.has_value(); });
    return *reply->answer;
  } catch (...) {
    return true;
  }
}

// The fit runs on a thread of its own under the call's interrupt flag, as the
// fits without an observer do, while the calling thread runs the observer for
// each event and lets the signal handlers run in between: Ctrl-C stops the
// set-up and the refit, which send no events, as promptly as the rounds. An
// interrupt that comes while the observer runs is the observer's exception.
PyObject* fit_with_observer(FitJob& job, PyObject* observer) {
  // Shared with the hook, which the fit's configuration copies may hold on to,
  // and with the call's record, which a forked child never frees: so the child
  // frees no request queued in it. The inbox refuses requests once the work
  // has returned.
  auto inbox = std::make_shared<CallerInbox>();
  auto hook = std::make_shared<ProgressHook>();
  hook->on_progress = [inbox, observer](const FitProgress& p) { return observer_hook(*inbox, observer, p); };
  job.booster.config.progress_hook = std::move(hook);
  std::optional<Result<FittedModel>> result;
  std::atomic<bool> flag{false};
  const bool finished = run_long_call(
      flag,
      [&] {
        const parallel::InterruptScope scope(&flag);
        result.emplace(fit_with_config(job));
      },
      inbox);
  job.booster.config.progress_hook.reset();
  if (!finished) return nullptr;
  if (!*result) return raise_core_error(std::move(*result).error());
  return to_model(std::move(**result), job.exposure.has_value());
}

}  // namespace

PyObject* booster_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, std::size(kFitParams)> s{};
  if (!extract_fastcall(kFitDesc, args, nargs, kwnames, s)) return nullptr;
  auto fail_note = [](const char* p) -> PyObject* {
    note_processing(p);
    return nullptr;
  };
  // Types first, in signature order.
  if (!check_f32_array(s[0], 2, "x")) return fail_note("x");
  if (!check_f32_array(s[1], 1, "y")) return fail_note("y");
  if (!is_absent(s[2]) && !check_f32_array(s[2], 1, "weight")) return fail_note("weight");
  if (!is_absent(s[3]) && !check_f32_array(s[3], 1, "exposure")) return fail_note("exposure");
  FitJob job;
  const FreedAtEnd freed(job.cat_x);
  if (!convert_opt_arg(s[4], "feature_names", to_str_vec, job.feature_names)) return nullptr;
  if (!convert_opt_arg(s[5], "class_labels", to_str_vec, job.class_labels)) return nullptr;
  if (!convert_opt_arg(s[6], "monotone", to_i8_vec, job.monotone)) return nullptr;
  if (!convert_opt_arg(s[7], "cat_x", to_label_columns, job.cat_x)) return nullptr;
  if (!convert_es_holdout(s[8], job.es_holdout)) return nullptr;
  if (!is_absent(s[9]) && !check_u32_array(s[9], "bag_groups")) return fail_note("bag_groups");
  PyObject* observer = is_absent(s[10]) ? nullptr : s[10];
  const PyBooster& state = booster_state(self);
  if (!copy_fit_arrays(state.n_jobs, s[0], s[9], job.cat_x && !job.cat_x->empty(), job.x, job.bag_groups,
                       job.cat_x ? nullptr : &job.x_in_place))
    return nullptr;
  if (!float32_array_to_vec(s[1], "y", job.y)) return nullptr;
  if (!is_absent(s[2])) {
    job.weight.emplace();
    if (!float32_array_to_vec(s[2], "weight", *job.weight)) return nullptr;
  }
  if (!is_absent(s[3])) {
    job.exposure.emplace();
    if (!float32_array_to_vec(s[3], "exposure", *job.exposure)) return nullptr;
  }
  job.booster = state;
  if (observer != nullptr) {
    job.observed = true;
    Ref keep = Ref::borrow(observer);
    PyObject* r = fit_with_observer(job, keep.get());
    return r;
  }
  return interruptible_call(
      [&] { return fit_with_config(job); },
      [&](FittedModel&& fitted) { return to_model(std::move(fitted), job.exposure.has_value()); });
}

}  // namespace vostrel::py
