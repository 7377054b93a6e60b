// commands.h - the subcommands of wellgrid, one source file each under
// commands/. Each adds its CLI11 subcommand to the root and registers what
// runs it and its long help (the outputs, their columns and the choices
// made), printed by `wellgrid help COMMAND`.
#ifndef WELLGRID_COMMANDS_H
#define WELLGRID_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wellgrid {

struct Command {
  CLI::App* app = nullptr;
  std::function<void()> run;  // empty for a group such as "grid"
  std::string details;
};
using Registry = std::vector<Command>;

// The full name of a subcommand below the root ("grid new").
std::string commandPath(const CLI::App* app);

// The whole program: parses the arguments, runs the subcommand, prints any
// failure as one line and returns the exit status (main() is only this; the
// fuzz target over the subcommands calls it with WELLGRID_NO_MAIN).
int runToolbox(int argc, char** argv);

// A check for options that take a finite number above 0, whose message says
// so in words (CLI11's own prints the largest double in full).
CLI::Validator positiveFinite();

// Each command file registers its adder with WELLGRID_COMMAND(order, fn);
// main() adds the commands in ascending order (the order of the help list).
using CommandAdder = void (*)(CLI::App& root, Registry& registry);
struct CommandRegistration {
  CommandRegistration(int order, CommandAdder adder);
};
std::vector<std::pair<int, CommandAdder>>& commandAdders();
#define WELLGRID_COMMAND(order, adder) \
  static const ::wellgrid::CommandRegistration adder##Registration(order, adder)

// A -g option: "-g,--grid" into `index`, -1 (every grid) when absent.
CLI::Option* addGridOption(CLI::App* app, int* index);

}  // namespace wellgrid

#endif  // WELLGRID_COMMANDS_H
