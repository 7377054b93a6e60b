/*
 * Catches output by pointing descriptors or streams at a temporary file, a memory buffer or files
 * beside a folder, then reading them back. The program runs split the work: startIn forks and
 * redirects, statusOf turns the raw wait status into one number, and runIn waits before it reads
 * the files, so they are complete. A process id from startIn must be waited for once, with
 * waitFor.
 */
#include "support/test_output.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_files.h"

namespace wellgrid_testing {

std::string captureStdout(const std::function<void()>& body) {
  // Text buffered before the call must reach the old target, or it would end up in the capture.
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  if (!sink) {
    std::perror("captureStdout: tmpfile");
    std::abort();
  }
  const int saved = dup(fileno(stdout));
  dup2(fileno(sink), fileno(stdout));
  body();
  // The flush has to come before descriptor 1 is restored, or buffered text would miss the sink.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  std::rewind(sink);
  for (int ch; (ch = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(sink);
  return text;
}

std::string captureStream(const std::function<void(FILE* stream)>& body) {
  char* text = nullptr;
  std::size_t length = 0;
  FILE* stream = open_memstream(&text, &length);
  if (!stream) {
    std::perror("captureStream: open_memstream");
    std::abort();
  }
  body(stream);
  // Closing brings `text` and `length` up to date; the buffer then belongs to this function, which
  // frees it.
  std::fclose(stream);
  std::string result(text, length);
  std::free(text);
  return result;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

namespace {

int statusOf(int raw) {
  // Exit code 3 gives 3, and death by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

}  // namespace

pid_t startIn(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  // Everything the child needs is made before fork.
  const std::string outPath = options.stdoutPath.empty() ? folder + ".stdout" : options.stdoutPath;
  const std::string errPath = folder + ".stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves the stdio buffers inherited from the parent unflushed, so their text is not
    // written twice.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    for (int fd : {in, out, err})
      if (fd > 2) close(fd);
    if (options.childSetup) options.childSetup();
    if (chdir(folder.c_str()) != 0) _exit(126);
    // A pending alarm survives execv, so it still limits the new program.
    if (options.timeLimit > 0) alarm(options.timeLimit);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int raw = 0;
  // A failed fork gives -1, which waitpid would take to mean any child.
  return pid > 0 && waitpid(pid, &raw, 0) == pid ? statusOf(raw) : -1;
}

RunResult runIn(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options) {
  RunResult run;
  const pid_t pid = startIn(folder, program, args, options);
  int raw = 0;
  if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
    run.status = statusOf(raw);
    run.exited = WIFEXITED(raw);
  }
  if (options.stdoutPath.empty()) run.out = readText(folder + ".stdout");
  run.err = readText(folder + ".stderr");
  return run;
}

}  // namespace wellgrid_testing
