// `_Booster.fit`: argument conversion and copies under the lock, the fit on a
// marshalled design with the lock released, and the observer relay.
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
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

// ---- the observer relay ----

struct Reply {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool broken = false;
};

struct Event {
  FitProgress progress;
  std::shared_ptr<Reply> reply;
};

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

// The sending side; the channel closes when the last sender is destroyed.
struct Sender {
  std::shared_ptr<Channel> ch;
  std::mutex hook_lock;
  explicit Sender(std::shared_ptr<Channel> c) : ch(std::move(c)) {
    std::lock_guard g(ch->m);
    ++ch->senders;
  }
  ~Sender() {
    std::lock_guard g(ch->m);
    --ch->senders;
    ch->cv.notify_all();
  }
};

bool observer_hook(Sender& s, const FitProgress& p) {
  try {
    auto reply = std::make_shared<Reply>();
    {
      std::lock_guard hook(s.hook_lock);
      std::lock_guard g(s.ch->m);
      if (s.ch->receiver_gone) return true;
      s.ch->queue.push_back(Event{p, reply});
      s.ch->cv.notify_all();
    }
    std::unique_lock lk(reply->m);
    reply->cv.wait(lk, [&] { return reply->answer.has_value() || reply->broken; });
    return reply->answer.value_or(true);
  } catch (...) {
    return true;
  }
}

void answer(const std::shared_ptr<Reply>& r, bool v) {
  std::lock_guard g(r->m);
  r->answer = v;
  r->cv.notify_all();
}

struct ThreadRun {
  FitJob* job = nullptr;
  std::optional<Result<FittedModel>> result;
  bool panicked = false;
  bool out_of_memory = false;  // what ended it was a failed allocation
};

void* fit_thread_main(void* arg) {
  auto* run = static_cast<ThreadRun*>(arg);
  try {
    run->result.emplace(fit_with_config(*run->job));
  } catch (...) {
    run->panicked = true;
    run->out_of_memory = is_allocation_failure(std::current_exception());
    run->job->booster.config.progress_hook.reset();
  }
  return nullptr;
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

PyObject* fit_with_observer(FitJob& job, PyObject* observer) {
  auto channel = std::make_shared<Channel>();
  {
    auto sender = std::make_shared<Sender>(channel);
    auto hook = std::make_shared<ProgressHook>();
    hook->on_progress = [sender](const FitProgress& p) { return observer_hook(*sender, p); };
    job.booster.config.progress_hook = std::move(hook);
  }
  ThreadRun run;
  run.job = &job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_t thread{};
  PyThreadState* ts = PyEval_SaveThread();
  const int rc = pthread_create(&thread, &attr, &fit_thread_main, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    job.booster.config.progress_hook.reset();
    PyEval_RestoreThread(ts);
    raise_panic(str_cat("failed to spawn thread: ", std::strerror(rc)).c_str());
    return nullptr;
  }
  Ref held;  // at most one exception, taken from the first failing call
  for (;;) {
    Event ev;
    {
      std::unique_lock lk(channel->m);
      channel->cv.wait(lk, [&] { return !channel->queue.empty() || channel->senders == 0; });
      if (channel->queue.empty()) break;
      ev = std::move(channel->queue.front());
      channel->queue.pop_front();
    }
    if (held) {
      answer(ev.reply, true);
      continue;
    }
    PyEval_RestoreThread(ts);
    bool stop = true;
    {
      const FitProgress& p = ev.progress;
      Ref eval = p.eval_deviance ? Ref::steal(PyFloat_FromDouble(*p.eval_deviance)) : Ref::borrow(Py_None);
      Ref result = Ref::steal(PyObject_CallFunction(observer, "IIIdO", static_cast<unsigned>(p.bag),
                                                    static_cast<unsigned>(p.trees), static_cast<unsigned>(p.n_trees),
                                                    p.train_deviance, eval.get()));
      int truth = result ? PyObject_IsTrue(result.get()) : -1;
      if (truth < 0) {
        held = take_pending_exception();
        if (!held) held = Ref::borrow(Py_None);
      } else {
        stop = truth != 0;
      }
    }
    ts = PyEval_SaveThread();
    answer(ev.reply, stop);
  }
  pthread_join(thread, nullptr);
  {
    std::lock_guard g(channel->m);
    channel->receiver_gone = true;
  }
  PyEval_RestoreThread(ts);
  if (held) {
    restore_pending(std::move(held));
    return nullptr;
  }
  if (run.out_of_memory) return raise_error(lazy_memory_error(allocation_failed_text));
  if (run.panicked || !run.result) return raise_error(lazy_internal_error("the fit thread panicked"));
  if (!*run.result) return raise_core_error(std::move(*run.result).error());
  return to_model(std::move(**run.result), job.exposure.has_value());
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
