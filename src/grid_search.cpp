// The randomised grid search.
//
// A placement is the origin O, the column corner C and the row corner R in
// pixels. Only O and C move; R is always derived from them: C - O turned by a
// quarter turn and scaled by (rows - 1) / (cols - 1). The search measures its
// pitch as |C - O| / (cols - 1), while the score places the wells at k / cols
// and l / rows of the edges; both conventions are kept as they are, because
// stored profiles and runs are compared bit for bit against them.
//
// The main loop is sequential only through acceptance: most candidates are
// refused, and the candidate after a refusal follows from the draws alone.
// With more than one thread and a stream that outlives the search, the
// candidates that would follow a run of refusals are predicted from numbers
// peeked at in the stream and scored ahead on worker threads, only as far
// ahead as the measured rate of acceptances makes worthwhile, and less when
// the scoring time dropped so far passes its target; the search still
// decides pass by pass, in order, and uses a score computed ahead only for a
// candidate equal to it byte for byte. The workers that have nothing to
// score ahead help with the scores the search's own thread computes
// (SharedScore: they weigh its discs, that thread adds them in order). Results,
// progress lines and the numbers consumed are those of the one-thread search.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "grid_search_internal.h"
#include "score_kernel.h"
#include "velmstructs/velmstructs.h"
#include "velmstructs/well_layout.h"
#include "worker_threads.h"

namespace Velmstructs {
namespace {

struct Placement {
  double v[6];  // O.x, O.y, C.x, C.y, R.x, R.y
};

struct SearchGeometry {
  double W, H;
  int rows, cols;
  double pitch, diagonalRadius, edgeRadius, spotRadius;
};

void deriveRowCorner(Placement& p, int rows, int cols) {
  const double ox = p.v[0], oy = p.v[1], cx = p.v[2], cy = p.v[3];
  p.v[4] = ox - ((cy - oy) * (rows - 1)) / (cols - 1);
  p.v[5] = ((rows - 1) * (cx - ox)) / (cols - 1) + oy;
}

Placement inputPlacement(const GridCoord& g, const SearchGeometry& s) {
  Placement p;
  p.v[0] = s.W * g.originX;
  p.v[1] = s.H * g.originY;
  p.v[2] = s.W * g.colCornerX;
  p.v[3] = s.H * g.colCornerY;
  deriveRowCorner(p, s.rows, s.cols);
  return p;
}

// Shifts O and C by one pitch: along the column edge, or across it towards
// the row corner; negated on request. R is derived afterwards.
void shiftByPitch(Placement& p, const SearchGeometry& s, bool acrossRows, bool negate) {
  const double ex = p.v[2] - p.v[0], ey = p.v[3] - p.v[1];
  double sx, sy;
  if (acrossRows) {
    sx = -ey / (s.cols - 1);
    sy = ex / (s.cols - 1);
  } else {
    sx = ex / (s.cols - 1);
    sy = ey / (s.cols - 1);
  }
  if (negate) {
    sx = -sx;
    sy = -sy;
  }
  p.v[0] = p.v[0] + sx;
  p.v[1] = p.v[1] + sy;
  p.v[2] = p.v[2] + sx;
  p.v[3] = p.v[3] + sy;
  deriveRowCorner(p, s.rows, s.cols);
}

bool outsidePicture(const Placement& p, const SearchGeometry& s) {
  for (int i = 0; i < 6; ++i)
    if (p.v[i] < 0) return true;
  return p.v[0] >= s.W || p.v[2] >= s.W || p.v[4] >= s.W || p.v[1] >= s.H || p.v[3] >= s.H || p.v[5] >= s.H;
}

// The state of the main loop between two passes.
struct LoopState {
  Placement current, best;
  double currentScore = 0, bestScore = 0;
  double stepScale = 5;
  int budget = 3000;
  int iteration = 1;
  int attempts = 0;
  long rejectedRun = 0;
};

// Steps one to seven of a pass: the shortening, the restart and the moved
// candidate. Returns false when the candidate lies outside the picture.
// `draw` yields the pass's random numbers in order; the same code serves the
// search itself and the look-ahead that predicts its candidates.
template <class Draw>
bool makeCandidate(LoopState& st, const GridCoord& grid, const SearchGeometry& s, Draw&& draw,
                   Placement& candidate, int* pass) {
  const int k = st.iteration;
  *pass = k;
  const double p = std::pow(0.9994, static_cast<double>(k));
  const double f = std::floor(st.currentScore);
  st.attempts = st.attempts + 1;
  if (f > 2000 && k < st.budget - 250) st.budget = k + 250;
  if (st.attempts == 1000 && k < st.budget - 250) {
    const int r = draw();
    st.attempts = 0;
    if (r & 2) {
      st.current = inputPlacement(grid, s);
      st.stepScale = st.stepScale * 4;
    } else {
      st.current = st.best;
    }
  }
  candidate = st.current;
  const double stepScale = st.stepScale;
  if (draw() > 2147483647 / (k / 200 + 10)) {
    double* v = candidate.v;
    for (int axis = 0; axis < 2; ++axis) {
      const double delta = ((static_cast<double>(draw()) - 1073741823) * ((3 * stepScale) * p)) / 2147483647;
      v[axis] = v[axis] + delta;
      v[axis + 2] = v[axis + 2] + delta;
    }
    const double length = std::sqrt((v[3] - v[1]) * (v[3] - v[1]) + (v[0] - v[2]) * (v[0] - v[2]));
    const double alpha =
        ((static_cast<double>(draw()) - 1073741823) * ((stepScale * 4) * p)) / (2147483647 * length);
    const double beta =
        ((static_cast<double>(draw()) - 1073741823) * (stepScale * p)) / (2147483647 * length);
    const double newCx = (beta * (v[3] - v[1]) + v[2]) + (v[2] - v[0]) * alpha;
    const double newCy = (v[3] + (v[3] - v[1]) * alpha) - beta * (newCx - v[0]);
    v[2] = newCx;
    v[3] = newCy;
    deriveRowCorner(candidate, s.rows, s.cols);
  } else {
    const int r = draw();
    shiftByPitch(candidate, s, (r & 8) != 0, (r & 32) != 0);
  }
  return !outsidePicture(candidate, s);
}

bool samePlacement(const Placement& a, const Placement& b) {
  return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

// Scores placements, on the caller's thread or ahead of time on workers.
//
// The caller queues placements it expects to score soon (push) and then asks
// for scores in order (score). A score is a pure function of the placement,
// so a queued result is used only for a placement equal to it byte for
// byte; the first placement that differs from the head of the queue drops
// the whole queue, and so does clear(). Dropped work in flight is abandoned
// between two discs. What is scored ahead therefore changes no result, only
// how soon it is known.
class Scorer {
 public:
  // With `record`, every score is timed into it (thread time).
  Scorer(const Image& image, const double* map, const SearchGeometry& s, const detail::ScoreTables* tables,
         int threads, detail::LookAheadRecord* record)
      : image_(image), map_(map), tables_(tables), cols_(s.cols), rows_(s.rows), record_(record) {
    radii_.diagonal = s.diagonalRadius;
    radii_.edge = s.edgeRadius;
    radii_.spot = s.spotRadius;
    if (!tables_) threads = 1;
    capacity_ = threads > 1 ? 3 * threads : 0;
    slots_.resize(static_cast<std::size_t>(capacity_));
    for (int t = 1; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers_.empty()) capacity_ = 0;
    depth_ = capacity_;
    timed_ = record_ || capacity_ > 0;
    // The head score is shared with the workers that have nothing queued
    // (same bits); WELLGRID_SHARED_SCORE=0 turns that off, for comparing.
    const char* share = std::getenv("WELLGRID_SHARED_SCORE");
    if (capacity_ > 0 && !(share && std::strcmp(share, "0") == 0)) {
      shared_.reset(new detail::SharedScore(*tables_, cols_, rows_, radii_));
      if (!shared_->shareable()) shared_.reset();
    }
  }

  ~Scorer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      generation_.fetch_add(1, std::memory_order_relaxed);
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  Scorer(const Scorer&) = delete;
  Scorer& operator=(const Scorer&) = delete;

  // Whether placements can be scored ahead at all.
  bool parallel() const { return capacity_ > 0; }
  int capacity() const { return capacity_; }
  // How many placements the queue may hold, the head included (1 to
  // capacity()); placements already queued stay.
  void setDepth(int depth) {
    std::lock_guard<std::mutex> lock(mutex_);
    depth_ = std::max(1, std::min(depth, capacity_));
  }
  int depth() {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_;
  }
  bool full() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tail_ - head_ >= static_cast<unsigned long long>(depth_);
  }

  void push(const Placement& p) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tail_ - head_ >= static_cast<unsigned long long>(depth_)) return;
      Slot& slot = slots_[tail_ % capacity_];
      slot.placement = p;
      slot.seq = tail_;
      slot.state = kPending;
      slot.nanoseconds = 0;
      ++tail_;
    }
    work_.notify_one();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
  }

  // The score of p; *queued tells whether it was the head of the queue.
  // While a worker computes p and nothing queued is left to take, this
  // thread calls extend(context) once, if given, which may queue more
  // placements to score meanwhile, rather than wait.
  double score(const Placement& p, bool* queued = nullptr, void (*extend)(void*) = nullptr,
               void* context = nullptr) {
    if (queued) *queued = false;
    if (capacity_ > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (head_ < tail_) {
        Slot& slot = slots_[head_ % capacity_];
        if (samePlacement(slot.placement, p)) {
          double sc;
          if (slot.state == kPending) {
            slot.state = kRunning;
            lock.unlock();
            long long ns = 0;
            sc = computeShared(p, &ns);
            lock.lock();
            slot.nanoseconds = ns;
          } else {
            // A worker has it: meanwhile score the next placement nobody has
            // taken yet, so that no thread stands idle while there is work.
            // That score is shared too: a worker that finishes the head
            // first would otherwise find nothing queued and nothing to help
            // with, and wait for this thread (about a sixth of the second
            // core's time in short searches on two threads).
            unsigned long long seq;
            while (slot.state != kDone) {
              if (pendingSeq(&seq)) {
                Slot& other = slots_[seq % capacity_];
                other.state = kRunning;
                const Placement q = other.placement;
                if (record_) ++record_->scoresAhead;
                lock.unlock();
                long long ns = 0;
                const double otherScore = computeShared(q, &ns);
                lock.lock();
                // Only this thread drops the queue, so the slot is still there.
                other.score = otherScore;
                other.nanoseconds = ns;
                other.state = kDone;
              } else if (extend) {
                lock.unlock();
                extend(context);
                extend = nullptr;
                lock.lock();
              } else {
                done_.wait(lock);
              }
            }
            sc = slot.score;
          }
          slot.state = kEmpty;
          ++head_;
          if (queued) *queued = true;
          usedNanoseconds_ += slot.nanoseconds;
          if (record_) record_->usedNanoseconds += slot.nanoseconds;
          return sc;
        }
        clearLocked();
      }
    }
    long long ns = 0;
    const double sc = computeShared(p, &ns);
    if (timed_) {
      std::lock_guard<std::mutex> lock(mutex_);
      usedNanoseconds_ += ns;
      if (record_) record_->usedNanoseconds += ns;
    }
    return sc;
  }

  // The share of the scoring time so far, the helpers' time included, spent
  // on scores computed ahead and dropped.
  double droppedShare() {
    std::lock_guard<std::mutex> lock(mutex_);
    const long long all = usedNanoseconds_ + droppedNanoseconds_;
    return all > 0 ? static_cast<double>(droppedNanoseconds_) / static_cast<double>(all) : 0.0;
  }

 private:
  enum State { kEmpty, kPending, kRunning, kDone };
  struct Slot {
    Placement placement;
    double score = 0;
    long long nanoseconds = 0;  // thread time of the score, when timed
    unsigned long long seq = 0;
    State state = kEmpty;
  };

  static long long threadNanoseconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  }

  // The score of p; *nanoseconds gets the thread time it took when scores
  // are timed.
  double compute(const Placement& p, const std::atomic<unsigned>* cancel, unsigned generation,
                 bool* completed, long long* nanoseconds) {
    const long long start = timed_ ? threadNanoseconds() : 0;
    double sc;
    if (tables_) {
      sc = detail::scorePrepared(*tables_, p.v, cols_, rows_, radii_, nullptr, cancel, generation, completed);
    } else {
      if (completed) *completed = true;
      sc = detail::scoreDirect(image_, map_, p.v, cols_, rows_, radii_);
    }
    if (timed_) *nanoseconds = threadNanoseconds() - start;
    return sc;
  }

  // A score computed on the search's own thread, the one it needs next or
  // one ahead, shared with the workers that have nothing queued to score
  // (its bits do not depend on who weighs what).
  double computeShared(const Placement& p, long long* nanoseconds) {
    if (!shared_) return compute(p, nullptr, 0, nullptr, nanoseconds);
    const long long start = timed_ ? threadNanoseconds() : 0;
    // The workers are woken once the discs can be taken: woken earlier, they
    // would find nothing and sleep through the score.
    const double sc = shared_->score(
        p.v, nullptr, [](void* self) { static_cast<Scorer*>(self)->wakeHelpers(); }, this);
    if (timed_) *nanoseconds = threadNanoseconds() - start;
    return sc;
  }

  // Wakes one sleeping worker, which wakes the next while discs are left to
  // take (see work()): every wake-up costs the waking thread a call into
  // the system, and this one is the thread that everything waits for.
  void wakeHelpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++helpEpoch_;
    }
    work_.notify_one();
  }

  void clearLocked() {
    for (unsigned long long q = head_; q < tail_; ++q) {
      Slot& slot = slots_[q % capacity_];
      if (slot.state == kDone) {
        droppedNanoseconds_ += slot.nanoseconds;
        if (record_) {
          record_->droppedNanoseconds += slot.nanoseconds;
          ++record_->scoresDropped;
        }
      }
      slot.state = kEmpty;
    }
    head_ = tail_;
    generation_.fetch_add(1, std::memory_order_relaxed);
  }

  // The first queued placement that nobody scores yet, after the head: the
  // head is the one the search needs next, and it scores that one itself
  // rather than wait for a worker to pick it up.
  bool pendingSeq(unsigned long long* seq) const {
    for (unsigned long long q = head_ + 1; q < tail_; ++q) {
      if (slots_[q % capacity_].state == kPending) {
        *seq = q;
        return true;
      }
    }
    return false;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    unsigned long long helped = 0;
    for (;;) {
      unsigned long long seq = 0;
      bool help = false;
      work_.wait(lock, [&] {
        if (stop_ || pendingSeq(&seq)) return true;
        help = helpEpoch_ != helped;
        return help;
      });
      if (stop_) return;
      if (help) {
        // Each shared score once: help() returns when its discs are all
        // taken.
        helped = helpEpoch_;
        lock.unlock();
        if (shared_->wantsHelp()) work_.notify_one();
        const long long start = timed_ ? threadNanoseconds() : 0;
        shared_->help();
        const long long ns = timed_ ? threadNanoseconds() - start : 0;
        lock.lock();
        usedNanoseconds_ += ns;
        if (record_) record_->usedNanoseconds += ns;
        continue;
      }
      Slot& slot = slots_[seq % capacity_];
      slot.state = kRunning;
      const Placement p = slot.placement;
      const unsigned generation = generation_.load(std::memory_order_relaxed);
      if (record_) ++record_->scoresAhead;
      lock.unlock();
      // Woken to help, this worker took queued work instead: the wake-up
      // passes on.
      if (shared_ && shared_->wantsHelp()) work_.notify_one();
      bool completed = false;
      long long ns = 0;
      const double sc = compute(p, &generation_, generation, &completed, &ns);
      lock.lock();
      // The queue may have been dropped meanwhile, and the slot reused.
      if (completed && seq >= head_ && seq < tail_ && slot.seq == seq && slot.state == kRunning) {
        slot.score = sc;
        slot.nanoseconds = ns;
        slot.state = kDone;
        done_.notify_all();
      } else {
        droppedNanoseconds_ += ns;
        if (record_) {
          record_->droppedNanoseconds += ns;
          ++record_->scoresDropped;
        }
      }
    }
  }

  const Image& image_;
  const double* map_;
  const detail::ScoreTables* tables_;
  int cols_, rows_;
  detail::ScoreRadii radii_;
  detail::LookAheadRecord* record_;  // its counts guarded by mutex_
  // Scores are timed when recorded and whenever they are scored ahead: the
  // look-ahead keeps its dropped share near a target.
  bool timed_ = false;
  long long usedNanoseconds_ = 0, droppedNanoseconds_ = 0;  // guarded by mutex_
  int capacity_ = 0;
  int depth_ = 0;

  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::vector<Slot> slots_;
  unsigned long long head_ = 0, tail_ = 0;
  std::atomic<unsigned> generation_{0};
  bool stop_ = false;
  std::unique_ptr<detail::SharedScore> shared_;  // with workers and the vector kernel
  unsigned long long helpEpoch_ = 0;             // counts the shared scores begun
  std::vector<std::thread> workers_;
};

// Predicts the candidates that the search will score next, assuming that
// every one of them is refused and that none beats the best score: then the
// state changes only through the draws, which are known in advance by
// peeking at the stream. The prediction restarts from the search's own state
// whenever that assumption has failed.
class LookAhead {
 public:
  LookAhead(const GridCoord& grid, const SearchGeometry& s, RandomStream& random,
            const SearchOptions& options)
      : grid_(grid), s_(s), random_(random), maxRejectedRun_(options.maxRejectedRun) {}

  // Whether the prediction is still ahead of the search.
  bool ahead() const { return drawIndex_ >= random_.consumed(); }

  void restart(const LoopState& st) {
    st_ = st;
    drawIndex_ = random_.consumed();
    finished_ = false;
  }

  // Queues predicted candidates until the scorer is full, the predicted main
  // loop has ended, or `passLimit` passes have been looked at.
  void fill(const LoopState& st, Scorer& scorer, int passLimit) {
    if (drawIndex_ < random_.consumed()) {
      // The search has gone past the prediction.
      scorer.clear();
      restart(st);
    }
    auto draw = [this] { return random_.peek(static_cast<std::size_t>(drawIndex_++ - random_.consumed())); };
    Placement candidate;
    // Never more than a bounded stretch of numbers ahead of the search, however
    // many candidates in a row fall outside the picture.
    const long long maxAhead = 8LL * passLimit;
    for (int n = 0;
         n < passLimit && !finished_ && !scorer.full() && drawIndex_ - random_.consumed() < maxAhead; ++n) {
      int k;
      if (!makeCandidate(st_, grid_, s_, draw, candidate, &k)) {
        if (++st_.rejectedRun >= maxRejectedRun_) finished_ = true;
        continue;
      }
      st_.rejectedRun = 0;
      scorer.push(candidate);
      ++drawIndex_;  // the draw for acceptance
      if (k >= st_.budget)
        finished_ = true;
      else
        st_.iteration = k + 1;
    }
  }

 private:
  const GridCoord& grid_;
  const SearchGeometry& s_;
  RandomStream& random_;
  long maxRejectedRun_;
  LoopState st_;
  long long drawIndex_ = 0;
  bool finished_ = true;
};

SearchReport runSearch(Image& image, GridCoord* grid, const double* map, RandomStream& random,
                       const SearchOptions& options, bool lookAhead, detail::LookAheadRecord* record) {
  SearchReport report;
  report.reason = searchableProblem(*grid, image.width, image.height);
  if (!report.reason.empty()) {
    report.outcome = SearchOutcome::kNotSearchable;
    return report;
  }
  SearchGeometry s;
  s.W = image.width;
  s.H = image.height;
  s.rows = grid->rows;
  s.cols = grid->cols;
  const SearchStart start = searchStart(*grid, image.width, image.height);
  s.pitch = start.pitch;
  s.diagonalRadius = start.diagonalRadius;
  s.edgeRadius = start.edgeRadius;
  s.spotRadius = start.spotRadius;

  const int threads = detail::resolveThreadCount(options.threads);
  // e^m + 1 and the colours of every pixel, once for the whole search. If
  // there is no memory for them, every score reads the picture and the map.
  std::unique_ptr<detail::ScoreTables> tables;
  try {
    tables.reset(new detail::ScoreTables(image, map, threads));
  } catch (const std::bad_alloc&) {
    tables.reset();
  }
  Scorer scorer(image, map, s, tables.get(), threads, record);
  // Looking ahead peeks at the stream, which only a stream that outlives the
  // search may do; otherwise the main loop scores one candidate at a time.
  const bool predict = lookAhead && scorer.parallel();
  LookAhead ahead(*grid, s, random, options);
  // How many passes one refill may look at: enough to find the scored
  // candidates that keep every thread busy, even among rejected ones.
  const int passLimit = 16 * threads + 64;
  // How far to score ahead. A scored pass that is accepted or beats the best
  // drops every score queued behind it; with that happening at rate r, a
  // queue of depth d drops about r (d - 1) scores for every one used. The
  // rate is followed as a moving average over the last few dozen scored
  // passes and the depth kept to 1 + reach / r, never below two (one score
  // ahead, which keeps a second thread busy). How much a dropped score costs
  // depends on the plate (a score dropped half done costs half), and
  // acceptances come in bursts, so `reach` is not fixed: it follows the
  // share of the scoring time actually dropped so far, growing while that
  // share is under kDroppedTarget and shrinking while it is over, slowly up
  // and fast down (2 % and 10 % a scored pass): grown at 5 % a pass, a short
  // search of 278 passes at 8 threads ended at 6 % dropped. A fixed
  // reach either drops over 5 % on some plates (0.1 on a clean 8 x 12 plate
  // at 8 threads) or leaves most workers idle on others (0.01 on 32 x 48,
  // where 0.1 drops 3-4 % and takes a quarter less time); a queue kept full
  // drops 10-35 %.
  constexpr double kDroppedTarget = 0.035;
  double reach = 0.01;
  double breakRate = 0.5;  // the first passes are accepted often
  auto chooseDepth = [&] {
    if (!predict) return;
    const double ahead = std::min<double>(reach / breakRate, scorer.capacity());
    scorer.setDepth(1 + std::max(1, static_cast<int>(ahead)));
  };
  chooseDepth();

  LoopState st;
  // While a worker still computes the score the search needs next and this
  // thread has scored everything queued behind it, one placement more is
  // queued for this thread to score instead of waiting: on many threads the
  // search's own scores are shared and finish well before a worker's lone
  // one. The queue grows by one for that wait only, and only while the
  // dropped share is under its target.
  struct Extension {
    Scorer* scorer;
    LookAhead* ahead;
    const LoopState* st;
    int passLimit;
  } extension{&scorer, &ahead, &st, passLimit};
  auto extendAhead = [](void* context) {
    Extension& e = *static_cast<Extension*>(context);
    // Filling behind the search would drop the queue, the score waited for
    // included.
    if (!e.ahead->ahead() || e.scorer->droppedShare() >= kDroppedTarget) return;
    const int depth = e.scorer->depth();
    e.scorer->setDepth(depth + 1);
    e.ahead->fill(*e.st, *e.scorer, e.passLimit);
    e.scorer->setDepth(depth);
  };
  st.current = inputPlacement(*grid, s);
  st.best = st.current;
  st.budget = options.budget;
  if (predict) {
    ahead.restart(st);
    ahead.fill(st, scorer, passLimit);
  }
  auto draw = [&random] { return random.next(); };
  Placement candidate;

  for (;;) {
    int k;
    const bool inside = makeCandidate(st, *grid, s, draw, candidate, &k);
    if (!inside) {
      // A rejected pass scores nothing and keeps its pass number; a long run
      // of them (a grid that cannot lie inside the picture) ends the search.
      if (++st.rejectedRun >= options.maxRejectedRun) {
        report.outcome = SearchOutcome::kStoppedRejected;
        break;
      }
      if (predict) ahead.fill(st, scorer, passLimit);
      continue;
    }
    st.rejectedRun = 0;
    bool predictionHolds = true;
    const double sc = predict ? scorer.score(candidate, &predictionHolds, extendAhead, &extension)
                              : scorer.score(candidate, &predictionHolds);
    ++report.scoredPasses;
    const int acceptedBefore = report.acceptedPasses;
    bool newBest = false;
    if (sc > st.bestScore) {
      st.bestScore = sc;
      st.best = candidate;
      // A later restart to the best placement would start elsewhere than
      // predicted.
      predictionHolds = false;
      newBest = true;
    }
    const bool luck = random.next() < 2147483647 / (k / 25 + 100) && k < st.budget - 250;
    if ((sc > st.currentScore) != luck) {
      st.current = candidate;
      if (options.trace) std::fprintf(options.trace, "%i:\t%f\n", k, sc);
      st.currentScore = sc;
      ++report.acceptedPasses;
      predictionHolds = false;
    }
    if (options.progress) options.progress(options.progressContext, k, st.budget);
    if (k >= st.budget) break;
    st.iteration = k + 1;
    if (predict) {
      const bool broke = newBest || report.acceptedPasses != acceptedBefore;
      breakRate += ((broke ? 1.0 : 0.0) - breakRate) / 32;
      reach =
          std::min(1.0, std::max(0.002, scorer.droppedShare() < kDroppedTarget ? reach * 1.02 : reach / 1.1));
      chooseDepth();
      if (!predictionHolds) {
        scorer.clear();
        ahead.restart(st);
      }
      ahead.fill(st, scorer, passLimit);
    }
  }
  scorer.clear();
  if (predict) scorer.setDepth(scorer.capacity());

  // Polishing: whole-pitch shifts of the best placement, forward along the
  // column edge, forward across it, backward along, backward across; every
  // gain starts a new sweep. The four shifts of a sweep are queued together,
  // so they are scored at once.
  Placement& best = st.best;
  double& bestScore = st.bestScore;
  long polishSteps = 0;
  for (int h = 0; h < 4 && polishSteps < options.maxPolishSteps; ++h) {
    if (h == 0 && scorer.parallel()) {
      scorer.clear();
      for (int g = 0; g < 4; ++g) {
        Placement shifted = best;
        shiftByPitch(shifted, s, g % 2 == 1, g >= 2);
        scorer.push(shifted);
      }
    }
    candidate = best;
    shiftByPitch(candidate, s, h % 2 == 1, h >= 2);
    const double sc = scorer.score(candidate);
    if (sc > bestScore) {
      bestScore = sc;
      best = candidate;
      ++polishSteps;
      h = -1;
    }
  }

  grid->originX = best.v[0] / s.W;
  grid->originY = best.v[1] / s.H;
  grid->colCornerX = best.v[2] / s.W;
  grid->colCornerY = best.v[3] / s.H;
  grid->rowCornerX = best.v[4] / s.W;
  grid->rowCornerY = best.v[5] / s.H;
  report.bestScore = bestScore;
  return report;
}

}  // namespace

std::string searchableProblem(const GridCoord& g, int width, int height) {
  if (width <= 0 || height <= 0) return "the picture is empty";
  if (g.cols < 2) return "has " + std::to_string(g.cols) + " columns; the search needs at least 2";
  if (g.rows < 1) return "has " + std::to_string(g.rows) + " rows; the search needs at least 1";
  if (moreWellsThanPixels(g, width, height))
    return "has more wells (" + std::to_string(static_cast<long long>(g.rows) * g.cols) +
           ") than the picture has pixels";
  const double fields[] = {g.originX, g.originY, g.colCornerX, g.colCornerY};
  for (double f : fields)
    if (!std::isfinite(f)) return "origin or column corner is not a finite number";
  if (!(g.spotRatio > 0 && g.spotRatio <= 1))
    return "spot ratio " + std::to_string(g.spotRatio) + " lies outside (0, 1]";
  if (static_cast<double>(width) * g.originX == static_cast<double>(width) * g.colCornerX &&
      static_cast<double>(height) * g.originY == static_cast<double>(height) * g.colCornerY)
    return "column corner lies on the origin";
  // Corners finite as fractions can overflow once scaled to pixels; the
  // write-back would then turn them into infinities.
  const SearchStart start = searchStart(g, width, height);
  for (double c : start.corners)
    if (!std::isfinite(c)) return "origin or a corner lies too far outside the picture";
  if (!std::isfinite(start.pitch)) return "origin or a corner lies too far outside the picture";
  // The score reads discs of pixels: a spot or diagonal gap disc under one
  // pixel in radius holds at most the pixel under its centre, so the score
  // cannot tell a spot from noise there, while every pass still costs every
  // well.
  if (!(start.spotRadius >= 1) || !(start.diagonalRadius >= 1))
    return "spot ratio " + std::to_string(g.spotRatio) + " at a pitch of " + std::to_string(start.pitch) +
           " pixels gives discs under one pixel in radius";
  // The search never reads the record's row corner; it derives its own, so
  // the layout is judged on the lattice that it scores (corners at the last
  // wells, one pitch short of the record's).
  GridCoord scored = g;
  const double W = width, H = height;
  scored.originX = start.corners[0] / W;
  scored.originY = start.corners[1] / H;
  scored.colCornerX = (start.corners[0] + (start.corners[2] - start.corners[0]) * g.cols / (g.cols - 1)) / W;
  scored.colCornerY = (start.corners[1] + (start.corners[3] - start.corners[1]) * g.cols / (g.cols - 1)) / H;
  const double rowScale = g.rows > 1 ? static_cast<double>(g.rows) / (g.rows - 1) : 1.0;
  scored.rowCornerX = (start.corners[0] + (start.corners[4] - start.corners[0]) * rowScale) / W;
  scored.rowCornerY = (start.corners[1] + (start.corners[5] - start.corners[1]) * rowScale) / H;
  return wellLayoutProblem(scored, width, height);
}

SearchStart searchStart(const GridCoord& g, int width, int height) {
  SearchGeometry s;
  s.W = width;
  s.H = height;
  s.rows = g.rows;
  s.cols = g.cols;
  const Placement p = inputPlacement(g, s);
  SearchStart start;
  for (int i = 0; i < 6; ++i) start.corners[i] = p.v[i];
  const double dx = g.originX - g.colCornerX, dy = g.originY - g.colCornerY;
  start.pitch = std::sqrt(s.W * ((dx * dx) * s.W) + s.H * ((dy * dy) * s.H)) / (s.cols - 1);
  start.diagonalRadius = ((1.4142135623730951 - g.spotRatio) * start.pitch) * 0.5;
  start.edgeRadius = (start.pitch * (1 - g.spotRatio)) * 0.5;
  start.spotRadius = (start.pitch * g.spotRatio) * 0.5;
  return start;
}

SearchReport searchGrid(Image& image, GridCoord* grid, double* map, RandomStream& random,
                        const SearchOptions& options) {
  return runSearch(image, grid, map, random, options, true, nullptr);
}

SearchReport detail::searchGridRecorded(Image& image, GridCoord* grid, double* map, RandomStream& random,
                                        const SearchOptions& options, LookAheadRecord* record) {
  return runSearch(image, grid, map, random, options, true, record);
}

void Image::findGrid(GridCoord* grid, double* map) {
  // A stream local to this call must not look ahead: numbers it peeked at
  // would be lost to the caller's next use of rand.
  RandomStream random;
  runSearch(*this, grid, map, random, SearchOptions(), false, nullptr);
}

}  // namespace Velmstructs
