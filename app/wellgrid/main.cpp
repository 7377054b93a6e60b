// wellgrid - a toolbox of subcommands over the plate analysis library.
//
// Exit status: 0 on success (help and --version included), 1 when a file or
// the run fails, 2 on a usage error. Every error is one line on stderr:
//   wellgrid COMMAND: FILE: reason
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "commands.h"
#include "toolbox.h"

#ifndef WELLGRID_VERSION
// Must be a string literal, since the version flag joins it to "wellgrid " at compile time.
#define WELLGRID_VERSION "unknown"
#endif

namespace wellgrid {

// Walks up from the command and puts each parent's name in front: "new" becomes "grid new". The
// root has no parent and is left out, so the root itself gives an empty path.
std::string commandPath(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a && a->get_parent(); a = a->get_parent())
    path = path.empty() ? a->get_name() : a->get_name() + " " + path;
  return path;
}

CLI::Validator positiveFinite() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // An end pointer short of the terminator means trailing text, as in "12px". The finite
        // test refuses "inf", "nan" and overflow such as "1e400". An empty return value tells
        // CLI11 that the text is accepted.
        if (text.empty() || *end != '\0' || !std::isfinite(value) || !(value > 0))
          return "'" + text + "' is not a number above 0";
        return "";
      },
      "NUMBER > 0");
}

std::vector<std::pair<int, CommandAdder>>& commandAdders() {
  // A function-local static is built on first use, so registrations made during static
  // initialisation find it ready whatever order the source files are initialised in.
  static std::vector<std::pair<int, CommandAdder>> adders;
  return adders;
}

CommandRegistration::CommandRegistration(int order, CommandAdder adder) {
  // Only the pair is stored; the adder runs in runToolbox(), once there is a root parser to add
  // to.
  commandAdders().emplace_back(order, adder);
}

// The parser keeps a reference to *index, so it must outlive the parse. It stays -1 when the
// option is not given.
CLI::Option* addGridOption(CLI::App* app, int* index) {
  *index = -1;
  return app->add_option("-g,--grid", *index, "only the grid at this index (0-based); default: every grid");
}

}  // namespace wellgrid

namespace {

// The subcommand that the parser reached last: the one an error belongs to.
const CLI::App* deepestSelected(const CLI::App& root) {
  const CLI::App* current = &root;
  for (;;) {
    // Given a filter, CLI11 lists all defined subcommands rather than the parsed ones, hence the
    // parsed() test below.
    std::vector<const CLI::App*> chosen = current->get_subcommands([](const CLI::App*) { return true; });
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : chosen)
      if (sub->parsed()) next = sub;
    if (!next) return current;
    current = next;
  }
}

std::string prefixFor(const CLI::App* app) {
  const std::string path = wellgrid::commandPath(app);
  return path.empty() ? "wellgrid" : "wellgrid " + path;
}

// Checks that standard output took every byte; main() closes it after.
int closeStdout() {
  // The flush reports bytes still buffered; ferror() also catches an earlier failed write that a
  // later flush would not repeat.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "wellgrid: stdout: write failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

// Builds the parser, picks one command, runs it and turns whatever it throws into an exit status.
// Stdout is left open for the caller to close.
int wellgrid::runToolbox(int argc, char** argv) {
  CLI::App root{"wellgrid - find the grids of wells on pictures of plates, and measure the wells",
                "wellgrid"};
  root.set_version_flag("--version", "wellgrid " WELLGRID_VERSION);
  root.require_subcommand(1);
  long long maxPixels = 0;
  root.add_option("--max-pixels", maxPixels,
                  "decode pictures of at most this many pixels, whatever the file size (default: "
                  "WELLGRID_MAX_PIXELS, else 134217728 and at most 20 a byte of the file above 4194304)")
      ->check(wellgrid::positiveFinite());
  root.footer("Run 'wellgrid help COMMAND' for the outputs of a command and the choices it makes.");
  wellgrid::Registry registry;
  // Sorting a copy leaves the shared list alone, so each call can fill a fresh parser from it.
  // Equal order numbers stay in registration order.
  std::vector<std::pair<int, wellgrid::CommandAdder>> adders = wellgrid::commandAdders();
  std::stable_sort(adders.begin(), adders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& adder : adders) adder.second(root, registry);

  // An unknown first word is caught before the parse to get a message that names it; anything
  // starting with "-" is left to the parser.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const wellgrid::Command& command : registry)
      if (command.app->get_parent() == &root && command.app->get_name() == argv[1]) known = true;
    if (!known) {
      std::fprintf(stderr, "wellgrid: no command '%s' (see 'wellgrid --help')\n", argv[1]);
      return 2;
    }
  }
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0.
    if (e.get_exit_code() == 0) {
      root.exit(e);  // --help and --version: on stdout
      return closeStdout();
    }
    const CLI::App* where = deepestSelected(root);
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", prefixFor(where).c_str(), e.what(),
                 prefixFor(where).c_str());
    return 2;
  }

  // 0 means that the option was not given, and the budget is left as it is.
  if (maxPixels > 0) wellgrid::setPixelBudget(maxPixels);
  const wellgrid::Command* chosen = nullptr;
  int depth = -1;
  // A parent command counts as parsed along with its subcommand, so the deepest runnable one wins:
  // in "grid new", "new" at depth 2 beats "grid" at depth 1. Entries without a run function are
  // skipped.
  for (const wellgrid::Command& command : registry) {
    if (!command.run || !command.app->parsed()) continue;
    int d = 0;
    for (const CLI::App* a = command.app; a->get_parent(); a = a->get_parent()) ++d;
    if (d > depth) {
      depth = d;
      chosen = &command;
    }
  }
  // With nothing to run, the deepest parsed command is the one whose subcommand is missing.
  const CLI::App* where = chosen ? chosen->app : deepestSelected(root);
  wellgrid::setCommandName(wellgrid::commandPath(where));
  wellgrid::setCommandLine(argc, argv);
  // Built before the run, so the out-of-memory handler needs no new string.
  const std::string prefix = prefixFor(where);
  if (!chosen) {
    std::fprintf(stderr, "%s: a subcommand is required (see '%s --help')\n", prefix.c_str(), prefix.c_str());
    return 2;
  }
  // The order of the handlers matters: bad_alloc and system_error derive from std::exception,
  // whose handler must come last.
  try {
    chosen->run();
  } catch (const wellgrid::ExitStatus& e) {
    // The command chose its own status, but lost output overrides it with 1.
    const int closed = closeStdout();
    return closed != 0 ? closed : e.status;
  } catch (const wellgrid::Failure& f) {
    // Flushed first so that output already produced comes before the error line when both go to
    // one place.
    std::fflush(stdout);
    if (f.file.empty())
      std::fprintf(stderr, "%s: %s\n", prefix.c_str(), f.reason.c_str());
    else
      std::fprintf(stderr, "%s: %s: %s\n", prefix.c_str(), f.file.c_str(), f.reason.c_str());
    return 1;
  } catch (const wellgrid::UsageError& u) {
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", prefix.c_str(), u.message.c_str(), prefix.c_str());
    return 2;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: out of memory\n", prefix.c_str());
    return 1;
  } catch (const std::system_error& e) {
    // A thread or another system resource the run could not do without.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), e.what());
    return 1;
  }
  return closeStdout();
}

#ifndef WELLGRID_NO_MAIN
int main(int argc, char** argv) {
  const int status = wellgrid::runToolbox(argc, argv);
  // A close can still fail (a full disk reports late on some file systems).
  if (std::fclose(stdout) != 0 && status == 0) {
    // Reached only from status 0: a run that already failed keeps its status and its single error
    // line.
    std::fprintf(stderr, "wellgrid: stdout: write failed\n");
    return 1;
  }
  return status;
}
#endif
