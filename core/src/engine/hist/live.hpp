#pragma once
// The live schedule of a histogram pass, shared by both precisions: each pool
// thread takes the plan's tasks in turn and, with none left to start, takes
// part of the running task with the most rows left, so the pass does not wait
// for its last few tasks. The precision's kernels count the rows; the schedule
// decides which thread counts which chunks of which leaves.
//
// Every chunk's run of a leaf is counted by one thread and every cell adds its
// chunks in chunk order, so the bits are those of any cut. The protocol of a
// split against the owner's step and the group's last finish is argued in
// engine/hist/README.md.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/hist/fold.hpp"
#include "error/error.hpp"
#include "parallel/parallel.hpp"
#include "util/thread_scratch.hpp"

namespace vostrel::hist_fold {

// One piece of a plan task: the plan's task itself, or a part split off it.
// Its chunk and the end of what it keeps (a leaf, or a chunk in a chunk cut)
// share one word, so a split and the owner's step past its chunk cannot cross.
struct LiveTask {
  std::atomic<std::uint32_t> plan{0};
  std::atomic<std::uint32_t> l0{0};
  std::atomic<std::uint64_t> state{~std::uint64_t{0}};  // (chunk << 32) | end; all ones: not splittable
  // The chunk the owner has stepped to, for a leaf split waiting on it.
  std::atomic<std::uint32_t> at{0};
  std::atomic<bool> bad{false};
  std::atomic<std::uint32_t> hold{0};  // tests: the step the owner holds before it stores `at`
};

// What a thread runs next.
struct LivePiece {
  std::size_t slot = 0;
  std::uint32_t plan = 0;
  std::uint32_t l0 = 0;
  std::uint32_t chunk = 0;  // its first chunk
  std::uint32_t end = 0;    // what its first step counts up to (leaf, or chunk)
  bool whole = false;       // a chunk cut's range from chunk 0: run whole, never split
  bool close_only = false;  // nothing to count: close the group of `plan`
};

class LiveTasks {
 public:
  // `groups`: the plan's groups. `by_chunks`: the plan is a chunk cut, whose
  // later ranges keep every chunk's sums apart. `step`: chunks an owner
  // counts between two looks at its end.
  LiveTasks(const RunIndex& ix, std::span<const FoldTask> plan, TaskGroups& groups, bool by_chunks,
            std::uint32_t step);

  Result<void> start(std::size_t n_leaves);

  // The next piece for the calling thread: a plan task not yet taken, else a
  // part of a running task; none when nothing is left worth taking.
  std::optional<LivePiece> next() noexcept;

  // The owner's step to chunk `to`: returns the end it keeps from there.
  std::uint32_t step(const LivePiece& p, std::uint32_t to) noexcept;

  // The piece is done; true when the caller closes its group (a chunk cut).
  bool finish(const LivePiece& p, bool bad) noexcept;

  // After the join: some code at or above its bound.
  bool bad() const;
  bool closed_twice() const { return groups_.closed_twice(); }

  bool by_chunks() const { return by_chunks_; }
  std::uint32_t n_chunks() const { return static_cast<std::uint32_t>(ix_.n_chunks); }
  const FoldTask& plan(std::size_t i) const { return plan_[i]; }

 private:
  struct Candidate {
    std::size_t task = 0;
    std::uint64_t state = 0;
    std::uint32_t at = 0;  // where the new piece starts
    std::uint64_t rows = 0;
  };
  std::uint32_t first_end(const FoldTask& t) const { return by_chunks_ ? t.c1 : t.l1; }
  std::uint32_t split_leaf(std::uint32_t l0, std::uint32_t end) const;
  std::optional<Candidate> best_split() const;
  std::optional<LivePiece> split();
  // Outcome of one try: a piece, a retry, or a group to close.
  enum class Try { Split, Retry, Close };
  Try split_leaves(const Candidate& c, std::size_t slot, LivePiece& out);
  Try split_chunks(const Candidate& c, std::size_t slot, LivePiece& out);

  const RunIndex& ix_;
  std::span<const FoldTask> plan_;
  TaskGroups& groups_;
  bool by_chunks_;
  std::uint32_t step_;
  // By leaves: rows of leaves [0, l) over all chunks. By chunks: for each
  // plan task, rows of its leaves in chunks [0, c).
  std::vector<std::uint64_t> rows_;
  std::vector<std::uint32_t> order_;
  std::uint64_t min_split_rows_;
  HistSplitPause pause_;
  std::unique_ptr<LiveTask[]> tasks_;
  std::size_t cap_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> made_{0};
  std::atomic<bool> paused_{false};  // tests: the one pause of a pass taken
};

// What a precision gives the schedule (one type per precision and weighting,
// so nothing dispatches per row):
//   Scratch, Result<ScratchLease<Scratch>> scratch(), static constexpr std::uint32_t kStep;
//   bool head(task, s): a chunk cut's range from chunk 0, whole, into the record;
//   bool leaves(task, c0, c1, l0, l1, s): chunks [c0, c1) of leaves [l0, l1)
//     into the record, after the chunks before them;
//   bool stash(task, c0, c1, first, s): chunks [c0, c1) of the task's leaves into
//     partial cells (`first`: the piece's first chunk);
//   void close_leaves(task, l0, l1): the final form of those leaves' cells;
//   void close_group(task index): a chunk cut's group merged into the record.
// The bools are true when some code was at or above its bound.
//
// The kernels a piece runs are noexcept, and so is the schedule's part: a
// leaf split waits for its owner's next step, so an owner that left its piece
// half done would leave that wait blocked for ever. Nothing in them can fail:
// they read rows, codes and gradients the pass has checked (a code past its
// bound goes to a sink cell) and add into cells made before the pass (the
// level record, the partial cells, the thread's scratch from scratch()); they
// allocate nothing and call nothing that throws. close_group can fail (it
// forks on the pool), but only a chunk cut closes a group, and no piece of a
// chunk cut waits for another: the other threads run out their pieces and
// the error comes out of the join.
template <class K>
Result<bool> run_live(K& k, LiveTasks& live) {
  using S = typename K::Scratch;
  static_assert(noexcept(k.head(std::declval<const FoldTask&>(), std::declval<S&>())) &&
                    noexcept(k.leaves(std::declval<const FoldTask&>(), 0u, 0u, 0u, 0u, std::declval<S&>())) &&
                    noexcept(k.stash(std::declval<const FoldTask&>(), 0u, 0u, 0u, std::declval<S&>())) &&
                    noexcept(k.close_leaves(std::declval<const FoldTask&>(), 0u, 0u)),
                "a piece's kernels must not fail: a leaf split may be waiting for their step");
  VOSTREL_CHECK(parallel::try_for_each(parallel::current_num_threads(), [&](std::size_t) -> Result<void> {
    const ScratchLease<typename K::Scratch> lease = VOSTREL_TRY(k.scratch());
    typename K::Scratch* s = lease.get();
    while (const std::optional<LivePiece> p = live.next()) {
      if (p->close_only) {
        k.close_group(p->plan);
        continue;
      }
      const FoldTask& pt = live.plan(p->plan);
      bool bad = false;
      std::uint32_t end = p->end;
      if (p->whole) {
        bad = k.head(pt, *s);
      } else if (live.by_chunks()) {
        for (std::uint32_t c = p->chunk; c < end;) {
          const std::uint32_t c1 = std::min(c + K::kStep, end);
          bad = k.stash(pt, c, c1, p->chunk, *s) || bad;
          end = live.step(*p, c1);
          c = c1;
        }
      } else {
        const std::uint32_t n = live.n_chunks();
        for (std::uint32_t c = p->chunk; c < n;) {
          const std::uint32_t c1 = std::min(c + K::kStep, n);
          bad = k.leaves(pt, c, c1, p->l0, end, *s) || bad;
          end = live.step(*p, c1);
          c = c1;
        }
        k.close_leaves(pt, p->l0, end);
      }
      if (live.finish(*p, bad)) k.close_group(p->plan);
    }
    return {};
  }));
  if (live.closed_twice()) return fail(internal_error("histogram group closed twice"));
  return live.bad();
}

}  // namespace vostrel::hist_fold
