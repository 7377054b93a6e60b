// wellgrid help [COMMAND...]: the options and the long help of a command.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {

namespace {

// Adds the `help` command, which prints either the program's general help or the options and long
// text of one registered command. The callback searches the same registry that the other commands
// add themselves to. It keeps pointers to the root app and the registry, so both must outlive
// parsing, and it reads the registry only when run, which lets it find commands added after this
// one.
void addHelpCommand(CLI::App& root, Registry& registry) {
  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* app = root.add_subcommand("help", "print the help of a command, its outputs and its choices");
  app->add_option("COMMAND", *words, "the command, such as report or grid new");
  CLI::App* rootApp = &root;
  Registry* all = &registry;
  registry.push_back({app,
                      [words, rootApp, all]() {
                        if (words->empty()) {
                          std::fputs(rootApp->help().c_str(), stdout);
                          return;
                        }
                        std::string name;
                        // Joins the words with single spaces, so `grid` and `new` become "grid
                        // new", the form compared with commandPath. Only an exact match counts,
                        // and the first one ends the search.
                        for (const std::string& w : *words) name += (name.empty() ? "" : " ") + w;
                        for (const Command& command : *all) {
                          if (commandPath(command.app) != name) continue;
                          std::fputs(command.app->help().c_str(), stdout);
                          std::printf("\n%s\n", command.details.c_str());
                          return;
                        }
                        usage("no command '" + name + "'");
                      },
                      "Prints the options of COMMAND and what it writes, its columns and the choices it\n"
                      "makes where the behaviour was open. Without COMMAND, the list of commands."});
}

}  // namespace

WELLGRID_COMMAND(200, addHelpCommand);

}  // namespace wellgrid
