// wellgrid batch: every plate of a folder or a manifest, fitted, measured,
// written with its QC page, then one table, one index page and one record
// for the run.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "batch/plate_job.h"
#include "batch/plate_list.h"
#include "batch/run_record.h"
#include "commands.h"
#include "toolbox.h"

#ifndef WELLGRID_VERSION
// Used when the build defines no version. The value reaches run.json and, through program(), the
// settings digest that plate records are compared with.
#define WELLGRID_VERSION "unknown"
#endif
#ifndef WELLGRID_BUILD
#define WELLGRID_BUILD "unknown"
#endif

namespace wellgrid {
namespace {

namespace fs = std::filesystem;

// jobs 0 stands for "not given", since the option itself accepts only positive numbers. At most
// one of list, plate and collect may be set, which runBatch() checks.
struct BatchOptions {
  std::string input, output, format, plate;
  int jobs = 0;
  bool resume = false, list = false, collect = false;
};

const char kDetails[] = R"(Runs every plate of INPUT: a folder (every .bmp .png .jpg .jpeg .tif .tiff
file in it, one --format for all) or a manifest CSV with a header row and
the columns image (required, relative to the manifest's folder), format,
profile, a1 ("X,Y" in pixels from the top left, as seen), a1_corner
(top-left, top-right, bottom-left, bottom-right), plate_id and time.
Each plate is fitted from its format alone, or robustly from its profile,
and written to OUTDIR/plates/PLATE_ID/:
  profile.grd, quality.tsv (as wellgrid fit --auto writes them), wells.csv
  (plate_id and time, then the columns of wellgrid measure), overlay.png
  (the picture at most 2048 pixels a side, wells ringed green: a spot;
  orange: a spot in a grid not to be trusted; grey: no spot),
  thumbnail.png, plate.html (the QC page: verdict, warnings, fit quality,
  overlay, heatmaps laid out as the plate) and plate.json (the plate's
  record: status, reason, input SHA-256, settings, outputs with their
  SHA-256, fit quality, start time and seconds).
A plate folder appears whole: it is written beside and renamed into place.
Then OUTDIR/wells.csv (every plate's rows, one header), OUTDIR/index.html
(a tile per plate, grouped by verdict) and OUTDIR/run.json (version, build,
command line, options, every plate's record, totals) are written.

Modes:
  --list             one line per plate on stdout: PLATE_ID<TAB>IMAGE (the
                     picture's path as opened); IDs come from plate_id or the
                     file name stem, made safe as folder names and unique
                     (a second "x" is "x-2")
  --plate PLATE_ID   only that plate's folder
  --collect          only the run's files, from the plate folders present;
                     plates without a folder (or with one for other settings)
                     are listed as missing
  (neither)          every plate, then --collect: the same bytes as running
                     the plates one by one and collecting, apart from the
                     time stamps and run.json's "invocation" block
--resume skips a plate whose folder holds a finished record of the same
picture (by SHA-256), the same settings and build, and outputs that match
their recorded SHA-256; failed plates are run again.
--jobs N runs N plates at a time (default: the processors this process may
use); with more than one job each plate's fit runs on one thread. Results
do not depend on N.

Progress: on a terminal, a bar on stderr (plates done, rate, time left);
otherwise one line per plate on stderr. A plate that fails is reported on
stderr as "wellgrid batch: IMAGE: reason" and the run goes on.
Summary line on stdout:
  N plates: A ok, B untrusted, C failed, D missing
Exit status: 0 every plate ok; 3 every plate ran but some fit should not be
trusted; 1 a plate failed or is missing, or the run's files could not be
written; 2 misuse. --plate exits as a run of that one plate.)";

// Asks for the affinity mask first, so that a process pinned to 4 of 64 processors gets 4. The
// fallback may report 0 when the count is unknown, hence the floor of 1.
int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

batch::Program program() {
  return batch::Program{WELLGRID_VERSION, WELLGRID_BUILD};
}

// Reports finished plates on stderr for all worker threads. The clock starts at construction, so
// it is made just before the workers start.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(int total) : total_(total), tty_(isatty(STDERR_FILENO)), start_(Clock::now()) {}

  void plateDone(const batch::PlateRecord& r, bool skipped) {
    // Held for the whole call, so that the count and the lines printed for one plate are not mixed
    // with those of another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (r.status == "failed")
      std::fprintf(stderr, "%swellgrid batch: %s\n", tty_ ? "\r\033[K" : "", r.reason.c_str());
    // With 10 of 40 plates done after 20 seconds the rate is 30 a minute, 60 seconds are left
    // (1:00) and 7 of the 30 cells are filled. Skipped plates count as done, so a resumed run
    // shows a faster rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? done_ / seconds * 60 : 0;
    const double left = done_ > 0 ? seconds / done_ * (total_ - done_) : 0;
    if (tty_) {
      const int width = 30, filled = total_ > 0 ? width * done_ / total_ : width;
      std::fprintf(stderr, "\r\033[K[%s%s] %d/%d plates, %.1f/min, %d:%02d left",
                   std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(), done_, total_,
                   rate, static_cast<int>(left) / 60, static_cast<int>(left) % 60);
      // The bar stays on one line until the last plate, so the line is ended here, before the
      // summary goes out.
      if (done_ == total_) std::fprintf(stderr, "\n");
    } else {
      std::fprintf(stderr, "wellgrid batch: %d/%d %s: %s%s\n", done_, total_, r.entry.id.c_str(),
                   r.status.c_str(), skipped ? " (resumed)" : "");
    }
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  int total_, done_ = 0;
  bool tty_;
  Clock::time_point start_;
};

// Plates side by side run their own work on one thread each.
batch::PlateRecord runOne(const batch::PlateSpec& entry, const std::string& outDir, bool resume, int jobs,
                          bool* skipped) {
  batch::PlateRecord record;
  *skipped = resume && batch::plateDone(entry, program(), outDir, &record);
  // With several jobs the parallelism is across plates, so each fit is held to one thread;
  // otherwise 0 sets no such limit here.
  if (!*skipped) record = batch::runPlate(entry, program(), outDir, jobs > 1 ? 1 : 0);
  return record;
}

void makeOutputFolder(const std::string& outDir) {
  std::error_code ec;
  const fs::path plates = fs::path(outDir) / "plates";
  // Checked first to give a plain reason when OUTDIR is an existing file. Folders that already
  // exist are no error for create_directories, so a run can go into an earlier output folder.
  if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec)) fail(outDir, "not a folder");
  fs::create_directories(plates, ec);
  if (ec) fail(plates.string(), "cannot make the folder: " + ec.message());
}

// Leaves by exception, not by exit(), so destructors on the way up still run. Both streams are
// dealt with before the throw.
[[noreturn]] void finishWith(int status) {
  finishStdout();
  std::fflush(stderr);
  throw ExitStatus{status};
}

// Checks the options, lists the plates, then takes one of three paths: print the list, run one
// plate, or run and collect. With --collect the plates are not run, and with --plate the run's
// files are not written.
void runBatch(const BatchOptions& o) {
  // Each mode adds 1 to the sum, so --list with --collect gives 2 and is refused.
  const int modes = o.list + o.collect + !o.plate.empty();
  if (modes > 1) usage("--list, --plate and --collect go one at a time");
  if (!o.list && o.output.empty()) usage("-o OUTDIR is required");
  if (o.list && !o.output.empty()) usage("--list takes no -o");
  if (o.resume && (o.list || o.collect)) usage("--resume goes with a run or --plate");
  if (o.jobs < 0) usage("--jobs takes a number of at least 1");

  std::vector<batch::PlateSpec> plates;
  // Every mode works from this same list, so an ID printed by --list is the one --plate accepts
  // and the folder name --collect looks for.
  const Velmstructs::Status listed = batch::listPlates(o.input, o.format, &plates);
  if (!listed) fail(o.input, listed.reason());

  // Returns before makeOutputFolder(), so listing creates nothing on disk.
  if (o.list) {
    for (const batch::PlateSpec& p : plates) std::printf("%s\t%s\n", p.id.c_str(), p.imagePath.c_str());
    return;
  }
  const std::string started = batch::utcNow();
  makeOutputFolder(o.output);

  if (!o.plate.empty()) {
    // Points into plates, which is not changed after this. IDs are unique, so at most one entry
    // matches.
    const batch::PlateSpec* entry = nullptr;
    for (const batch::PlateSpec& p : plates)
      if (p.id == o.plate) entry = &p;
    if (!entry) usage("--plate " + o.plate + ": no such plate in " + o.input + " (see --list)");
    bool skipped = false;
    // One job is passed whatever --jobs says, so the single plate's fit is not held to one thread.
    const batch::PlateRecord r = runOne(*entry, o.output, o.resume, 1, &skipped);
    ProgressDisplay progress(1);
    progress.plateDone(r, skipped);
    // Totals for just this plate, so that the summary and exit status follow the rules of a full
    // run. The plate has just been run or skipped as done, so it is never counted as missing.
    batch::Totals t;
    t.plates = 1;
    if (r.status == "ok")
      ++t.ok;
    else if (r.status == "untrusted")
      ++t.untrusted;
    else
      ++t.failed;
    std::printf("%s\n", batch::summaryLine(t).c_str());
    finishWith(batch::exitStatus(t));
  }

  // Worked out for --collect as well, because run.json records it.
  const int jobs = o.jobs > 0 ? o.jobs : processorsAvailable();
  if (!o.collect) {
    ProgressDisplay progress(static_cast<int>(plates.size()));
    // Shared by all workers. Each next++ hands out an index once, so no plate runs twice, and a
    // slow plate does not hold up the others.
    std::atomic<std::size_t> next{0};
    auto worker = [&]() {
      for (std::size_t i = next++; i < plates.size(); i = next++) {
        bool skipped = false;
        // jobs is passed, not the number of threads started, so a lone plate under --jobs 8 still
        // has its fit on one thread.
        const batch::PlateRecord r = runOne(plates[i], o.output, o.resume, jobs, &skipped);
        progress.plateDone(r, skipped);
      }
    };
    std::vector<std::thread> workers;
    // No more threads than plates: 8 jobs for 3 plates make 3 threads. The calling thread is one
    // of them, so the loop starts only 2.
    const int threads = std::min<int>(jobs, std::max<std::size_t>(1, plates.size()));
    for (int k = 1; k < threads; ++k) workers.emplace_back(worker);
    worker();
    // All plate folders must be finished before collectRun() reads them, and the workers use
    // locals of this block by reference.
    for (std::thread& t : workers) t.join();
  }

  batch::Invocation invocation{commandLine(), o.collect ? "collect" : "run", jobs, o.resume, started};
  batch::RunSettings settings{o.input, o.output, o.format};
  std::vector<batch::PlateRecord> records;
  batch::Totals totals;
  // Reads the records back from disk even after a full run, so a run and a later --collect go
  // through the same code.
  const Velmstructs::Status s = batch::collectRun(plates, program(), settings, invocation, &records, &totals);
  // The reason already starts with the file's path, so no subject is given.
  if (!s) fail("", s.reason());
  // After a full run each plate has had its line from ProgressDisplay; with --collect this is the
  // first word of the missing ones.
  if (o.collect)
    for (const batch::PlateRecord& r : records)
      if (r.status == "missing")
        std::fprintf(stderr, "wellgrid batch: %s: missing: %s\n", r.entry.id.c_str(), r.reason.c_str());
  std::printf("%s\n", batch::summaryLine(totals).c_str());
  finishWith(batch::exitStatus(totals));
}

void addBatchCommand(CLI::App& root, Registry& registry) {
  // CLI11 writes into these fields when it parses, after this function has returned. The
  // callback's copy of the pointer keeps them alive until then.
  auto o = std::make_shared<BatchOptions>();
  CLI::App* app =
      root.add_subcommand("batch", "fit and measure every plate of a folder or manifest, with QC pages");
  app->add_option("INPUT", o->input, "a folder of pictures or a manifest CSV")->required();
  app->add_option("-o,--output", o->output, "the output folder");
  app->add_option("--format", o->format,
                  "ROWSxCOLS of every plate of a folder (and of manifest rows without one)");
  app->add_option("--jobs", o->jobs, "plates at a time (default: the processors available)")
      ->check(CLI::PositiveNumber);
  app->add_flag("--resume", o->resume, "skip plates already done with the same picture and settings");
  app->add_flag("--list", o->list, "print PLATE_ID<TAB>IMAGE for every plate and stop");
  app->add_option("--plate", o->plate, "run only the plate with this ID");
  app->add_flag("--collect", o->collect,
                "write the run's table, index page and run.json from the plate folders");
  app->footer("Run 'wellgrid help batch' for the outputs, the exit status and the choices made.");
  registry.push_back({app, [o]() { runBatch(*o); }, kDetails});
}

}  // namespace

// Registers the command during static initialisation. Order 15 puts it after fit (10) and before
// filter (80) in the help list.
WELLGRID_COMMAND(15, addBatchCommand);

}  // namespace wellgrid
