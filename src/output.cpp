// Whole-or-nothing outputs, the removal of temporaries on a signal, and the
// inputs of the running command.
#include "velmstructs/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace Velmstructs {
namespace {

std::string errorText(int error) {
  return error ? std::strerror(error) : "unknown error";
}

// --- temporaries removed by SIGINT and SIGTERM -------------------------------
// The handler may only call async-signal-safe functions, so the names live in
// fixed buffers that it reads without a lock: a slot's name is written before
// the slot is marked in use and the mark is cleared before the name changes.
constexpr int kSlots = 64;
char slotNames[kSlots][PATH_MAX];
std::atomic<int> slotUsed[kSlots];

extern "C" void removeTemporariesAndDie(int signal) {
  for (int i = 0; i < kSlots; ++i)
    if (slotUsed[i].load(std::memory_order_acquire)) ::unlink(slotNames[i]);
  // Die of the same signal, so that the parent sees why.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void ignoreFileSizeSignal() {
  // A file-size limit (ulimit -f) would kill the process in the middle of
  // a write with no message; ignored, the write fails with EFBIG instead.
  // Looked at on every open: a child may have set it back to the default.
  struct sigaction old;
  if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
  }
}

void installHandlers() {
  ignoreFileSizeSignal();
  // Only signals left at their default: a program with its own handler or
  // one that ignores them keeps its choice.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

int takeSlot(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  for (int i = 0; i < kSlots; ++i) {
    if (slotUsed[i].load(std::memory_order_relaxed)) continue;
    std::memcpy(slotNames[i], name.c_str(), name.size() + 1);
    slotUsed[i].store(1, std::memory_order_release);
    return i;
  }
  return -1;  // more than kSlots at once: still removed on failure, not on a signal
}

void releaseSlot(int* slot) {
  if (*slot >= 0) slotUsed[*slot].store(0, std::memory_order_release);
  *slot = -1;
}

// --- the inputs of the running command ---------------------------------------
struct FileId {
  dev_t device;
  ino_t inode;
};

std::mutex& inputsLock() {
  static std::mutex lock;
  return lock;
}
std::vector<FileId>& inputs() {
  static std::vector<FileId> ids;
  return ids;
}

// The permission bits a new file gets: 0666 less the umask. The umask can
// only be read by setting it, so it is read once.
unsigned newFileMode() {
  static const unsigned mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return mode;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

// Follows symbolic links from `path` to the name of the file that is written
// (which may not exist yet). Fails on a loop.
Status followLinks(const std::string& path, std::string* target) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = current;
      return Status::ok();
    }
    std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), &link[0], link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size())
      return Status::fail("cannot read the symbolic link: " + errorText(errno));
    link.resize(static_cast<std::size_t>(n));
    current = link[0] == '/' ? link : folderOf(current) + link;
  }
  return Status::fail("too many levels of symbolic links");
}

}  // namespace

void noteInput(const std::string& path) {
  struct stat info;
  if (path == "-" || ::stat(path.c_str(), &info) != 0) return;
  std::lock_guard<std::mutex> guard(inputsLock());
  inputs().push_back(FileId{info.st_dev, info.st_ino});
}

void forgetInputs() {
  std::lock_guard<std::mutex> guard(inputsLock());
  inputs().clear();
}

bool isNotedInput(const std::string& path) {
  struct stat info;
  if (path == "-" || ::stat(path.c_str(), &info) != 0) return false;
  std::lock_guard<std::mutex> guard(inputsLock());
  for (const FileId& id : inputs())
    if (id.device == info.st_dev && id.inode == info.st_ino) return true;
  return false;
}

// --- Output ------------------------------------------------------------------
Output::~Output() {
  discard();
}

void Output::discard() {
  if (file_ && file_ != stdout && file_ != stderr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  releaseSlot(&slot_);
  kind_ = Kind::kClosed;
}

void Output::fail(const std::string& reason) {
  if (failure_.empty()) failure_ = reason;
}

Status Output::open(const std::string& path) {
  discard();
  path_ = path;
  failure_.clear();
  finished_ = false;
  keepMode_ = false;
  installHandlers();
  if (path.empty()) return Status::fail("no file name");
  // The names of the process's own standard streams are those streams,
  // whatever they are connected to (/dev/stdout is a link to
  // /proc/self/fd/1, whose target may be a pipe that has no path).
  if (path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1") {
    kind_ = Kind::kStdout;
    file_ = stdout;
    return Status::ok();
  }
  if (path == "/dev/stderr" || path == "/dev/fd/2" || path == "/proc/self/fd/2") {
    kind_ = Kind::kStdout;
    file_ = stderr;
    return Status::ok();
  }
  if (isNotedInput(path))
    return Status::fail("is also an input of this command; write the output under another name");
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    // An existing file: the kernel follows the links (magic ones in /proc
    // too); a regular file is replaced under its real name.
    if (S_ISREG(info.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      if (real) {
        target_ = real;
        std::free(real);
      } else {
        Status followed = followLinks(path, &target_);
        if (!followed) return followed;
      }
    } else {
      target_ = path;
    }
  } else {
    // No file yet, or a link to a name that does not exist yet: the name the
    // links lead to is created.
    Status followed = followLinks(path, &target_);
    if (!followed) return followed;
  }
  if (::stat(target_.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status::fail("is a folder");
    if (!S_ISREG(info.st_mode)) {
      // A device, FIFO or socket: no content to keep, and a rename would
      // put a regular file in place of the node.
      errno = 0;
      const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return Status::fail("cannot open: " + errorText(errno));
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        ::close(fd);
        return Status::fail("cannot open: " + errorText(errno));
      }
      kind_ = Kind::kInPlace;
      return Status::ok();
    }
    keepMode_ = true;
    mode_ = static_cast<unsigned>(info.st_mode & 07777);
    owner_ = static_cast<long long>(info.st_uid);
    group_ = static_cast<long long>(info.st_gid);
  } else if (errno != ENOENT) {
    return Status::fail("cannot look up: " + errorText(errno));
  } else {
    // A new file: its folder must exist (and the message should say so now,
    // not after the work).
    const std::string folder = folderOf(target_);
    struct stat folderInfo;
    if (!folder.empty() && (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)))
      return Status::fail("cannot create: the folder does not exist");
  }
  kind_ = Kind::kReplace;
  return Status::ok();
}

namespace {

// Twelve letters or digits for a temporary's name, from the kernel's random
// source where it offers one, else from the process, the clock and a count.
std::string randomSuffix() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned long long> count{0};
    unsigned long long state =
        static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (count.fetch_add(1) << 40);
    for (unsigned char& b : bytes) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<unsigned char>(state >> 56);
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % 62];
  return out;
}

}  // namespace

Status Output::create() {
  // The temporary lives in the target's folder, so that the rename stays on
  // one file system. Its name is taken for removal on a signal before the
  // file exists and it is then created exclusively: a signal between the
  // two finds nothing to remove, where the other order would leave the file
  // behind. A name that exists already (another writer's, at odds of one in
  // 62^12) is given back at once and another one drawn.
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = target_ + ".tmp" + randomSuffix();
    slot_ = takeSlot(name);
    errno = 0;
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      const int error = errno;
      releaseSlot(&slot_);
      if (error != EEXIST)
        return Status::fail("cannot create a temporary file beside it: " + errorText(error));
    }
  }
  if (fd < 0) return Status::fail("cannot create a temporary file beside it: " + errorText(EEXIST));
  temporary_ = name;
  ::fchmod(fd, keepMode_ ? mode_ : newFileMode());
  if (keepMode_ && ::geteuid() == 0)
    (void)!::fchown(fd, static_cast<uid_t>(owner_), static_cast<gid_t>(group_));
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int error = errno;
    ::close(fd);
    return Status::fail("cannot open the temporary file: " + errorText(error));
  }
  return Status::ok();
}

FILE* Output::stream() {
  if (file_) return file_;
  if (kind_ != Kind::kReplace || !failure_.empty()) return nullptr;
  Status created = create();
  if (!created) {
    fail(created.reason());
    return nullptr;
  }
  return file_;
}

void Output::write(const void* data, std::size_t bytes) {
  if (bytes == 0 || !failure_.empty()) return;
  FILE* out = stream();
  if (!out) {
    if (failure_.empty()) fail("output was not opened");
    return;
  }
  errno = 0;
  if (std::fwrite(data, 1, bytes, out) != bytes) fail("write failed: " + errorText(errno));
}

Status Output::finish() {
  if (kind_ == Kind::kClosed) return Status::fail(failure_.empty() ? "output was not opened" : failure_);
  if (kind_ == Kind::kReplace && !file_ && failure_.empty()) stream();  // an empty output is a file too
  if (file_ && failure_.empty()) {
    errno = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail("write failed: " + errorText(errno));
  }
  if (file_ && file_ != stdout && file_ != stderr) {
    errno = 0;
    const int closed = std::fclose(file_);
    if (closed != 0) fail("write failed: " + errorText(errno));
  }
  file_ = nullptr;
  if (!failure_.empty()) {
    const std::string reason = failure_;
    discard();
    return Status::fail(reason);
  }
  finished_ = true;
  return Status::ok();
}

Status Output::publish() {
  if (!finished_) return Status::fail("output was not finished");
  finished_ = false;
  if (kind_ != Kind::kReplace) {
    kind_ = Kind::kClosed;
    return Status::ok();
  }
  errno = 0;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const std::string reason = "cannot replace the file: " + errorText(errno);
    discard();
    return Status::fail(reason);
  }
  temporary_.clear();
  releaseSlot(&slot_);
  kind_ = Kind::kClosed;
  return Status::ok();
}

Status Output::commit() {
  Status finished = finish();
  if (!finished) return finished;
  return publish();
}

// --- OutputSet ---------------------------------------------------------------
Output& OutputSet::add(const std::string& path, Status* opened) {
  outputs_.push_back(std::unique_ptr<Output>(new Output));
  Status s = outputs_.back()->open(path);
  if (opened) *opened = s;
  return *outputs_.back();
}

Status OutputSet::commit() {
  failedPath_.clear();
  for (auto& out : outputs_) {
    Status s = out->finish();
    if (!s) {
      failedPath_ = out->path();
      for (auto& other : outputs_) other->discard();
      return s;
    }
  }
  for (auto& out : outputs_) {
    Status s = out->publish();
    if (!s) {
      failedPath_ = out->path();
      for (auto& other : outputs_) other->discard();
      return s;
    }
  }
  return Status::ok();
}

}  // namespace Velmstructs
