/*
 * Reads the command line into an Options value, or into the exit status with which the program is
 * to end. Each argument is checked as getopt_long delivers it, and the first wrong one ends the
 * parsing. Commands given with --at pass through the same parseCommand as typed lines, so a
 * mistake in one shows at the start and not when its time comes. What depends on several options
 * is settled after the loop, which makes their order on the command line irrelevant to it.
 */
#include "options.hpp"

#include <getopt.h>

#include "help.hpp"

namespace pf_manager {

std::variant<Options, int> parseArguments(int argc, char** argv) {
  // The letters serve as case labels below; of them only h is also a short option, since the
  // option string in the loop lists no other. The entry of nulls ends the table.
  static const option longOptions[] = {{"listen-port", required_argument, nullptr, 'l'},
                                       {"pd-port", required_argument, nullptr, 'p'},
                                       {"heartbeat", required_argument, nullptr, 'b'},
                                       {"status", required_argument, nullptr, 's'},
                                       {"at", required_argument, nullptr, 'a'},
                                       {"exit-after", required_argument, nullptr, 'x'},
                                       {"exit-on-eof", no_argument, nullptr, 'e'},
                                       {"expect-answer", required_argument, nullptr, 'w'},
                                       {"no-input", no_argument, nullptr, 'n'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {nullptr, 0, nullptr, 0}};
  Options options;
  bool exitOnEofAsked = false;
  // getopt_long prints nothing itself. The leading colon in the option string makes it return ':'
  // for a missing argument and '?' for an unknown option, and both reach refusedOption through the
  // default case.
  opterr = 0;
  for (int choice; (choice = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1;) {
    // optarg is null for an option without an argument, and a std::string must not be built from
    // null.
    const std::string value = optarg ? optarg : "";
    switch (choice) {
      case 'h': printHelp(); return 0;
      case 'V': return zeq_tools::printVersion(TOOL);
      case 'l':
      case 'p': {
        const auto port = zeq_tools::parsePort(value);
        if (!port) {
          return zeq_tools::usageError(TOOL, std::string(choice == 'l' ? "--listen-port" : "--pd-port") +
                                                 " takes a port from 1 to 65535, not '" + value + "'");
        }
        (choice == 'l' ? options.listenPort : options.pdPort) = *port;
        break;
      }
      case 'b': {
        const auto period = zeq_tools::parseSeconds(value);
        if (!period) return zeq_tools::usageError(TOOL, "--heartbeat takes seconds, not '" + value + "'");
        // A period of zero is kept as it is; Peer takes it as no heartbeat at all.
        options.heartbeat = *period;
        break;
      }
      case 's': {
        const auto status = parseStatus(value);
        if (!status) return zeq_tools::usageError(TOOL, "--status takes up, down or a number, not '" + value + "'");
        options.status = *status;
        break;
      }
      case 'a': {
        // The first '=' divides the value: "5=status down" gives 5 seconds and the line "status
        // down". Without one, substr takes the whole value, so "5" would pass as a time, and only
        // the test for npos refuses it.
        const size_t equals = value.find('=');
        const auto when = zeq_tools::parseSeconds(value.substr(0, equals));
        if (equals == std::string::npos || !when) {
          return zeq_tools::usageError(TOOL, "--at takes SECONDS=COMMAND, not '" + value + "'");
        }
        const std::string line = value.substr(equals + 1);
        auto command = parseCommand(line);
        if (const auto* problem = std::get_if<std::string>(&command)) {
          return zeq_tools::usageError(TOOL, "--at " + value + ": " + *problem);
        }
        // A multimap keeps equal keys in the order of insertion, so two commands for the same
        // second stay in the order they were given.
        options.schedule.emplace(*when, Scheduled{std::get<Command>(command), line});
        break;
      }
      case 'x':
        options.exitAfter = zeq_tools::parseSeconds(value);
        if (!options.exitAfter) return zeq_tools::usageError(TOOL, "--exit-after takes seconds, not '" + value + "'");
        break;
      case 'e': exitOnEofAsked = true; break;
      case 'w': {
        const auto wait = zeq_tools::parseSeconds(value);
        // With a wait of zero a request's deadline would have come as soon as it was sent.
        if (!wait || *wait == Clock::duration::zero()) {
          return zeq_tools::usageError(TOOL, "--expect-answer takes seconds above 0, not '" + value + "'");
        }
        options.expectAnswer = *wait;
        break;
      }
      case 'n': options.input = false; break;
      case 'j': options.json = true; break;
      default: return zeq_tools::refusedOption(TOOL, choice, argv);
    }
  }
  if (const auto status = zeq_tools::leftOver(TOOL, argc, argv)) return *status;
  // Only an explicit --exit-on-eof conflicts with --no-input; --json, which implies it, does not.
  if (exitOnEofAsked && !options.input) {
    return zeq_tools::usageError(TOOL, "--exit-on-eof waits for the end of an input that --no-input turns off");
  }
  // Without input there is no end of it to wait for: a --json run with --no-input ends as a text run does.
  options.exitOnEof = options.input && (exitOnEofAsked || options.json);
  return options;
}

}  // namespace pf_manager
