// pf_manager's help: the text of --help and the list of commands that the help command prints.
#pragma once

namespace pf_manager {

// The commands, one or two lines each, as --help and the help command list them.
extern const char* const COMMANDS_HELP;

// The text of --help, on standard output.
void printHelp();

}  // namespace pf_manager
