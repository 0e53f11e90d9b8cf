// pf_manager: a platform manager for one zeq PD on this host. It receives the PD's ELI datagrams
// on 127.0.0.1:60001 and sends its own to 127.0.0.1:60000 (or the ports it is given), fragmenting
// and reassembling them with the platform's own code, and prints one line per ELI message either
// way. It announces itself with a PLATFORM_STATUS and repeats it as its heartbeat; on request it
// asks for the PD's status, pulls versioned data, sends messages of any ID and size or raw
// datagrams, and falls silent for a while so that the PD times it out. With --json it writes JSON
// lines instead of text. Its exit status says whether a command was refused or a request went
// unanswered.
#include <poll.h>
#include <signal.h>

#include <string>

#include "console.hpp"
#include "json_line.hpp"
#include "options.hpp"
#include "peer.hpp"
#include "report.hpp"
#include "tool_common.hpp"

using pf_manager::Options;
using pf_manager::TOOL;
using zeq_tools::JsonObject;

int main(int argc, char** argv) {
  const Options options = zeq_tools::startTool(pf_manager::parseArguments(argc, argv));

  const int sock = zeq_tools::listenOrExit(TOOL, options.listenPort, "another PF manager");
  signal(SIGTTIN, SIG_IGN);
  const int signals = zeq_tools::terminationSignals();

  // JSON lines are for a program to read: no prompt and no escape sequence among them.
  pf_manager::Console console(options.input, !options.json);
  pf_manager::Report report(console, options.json);
  pf_manager::Peer manager(sock, options, report);
  report.note("listening",
              "listening on 127.0.0.1:" + std::to_string(options.listenPort) + ", sending to 127.0.0.1:" +
                  std::to_string(options.pdPort) + (options.input ? "; type help for the commands" : ""),
              JsonObject().add("listen_port", options.listenPort).add("pd_port", options.pdPort));
  manager.announce();
  while (!manager.finished()) {
    const int timeout = manager.runDue();
    if (manager.finished()) break;
    pollfd ready[3] = {{sock, POLLIN, 0}, {signals, POLLIN, 0}, {console.readyFd(), POLLIN, 0}};
    if (poll(ready, 3, timeout) < 0) continue;
    if (ready[1].revents != 0) break;
    if (ready[0].revents & POLLIN) manager.receiveAvailable();
    if (ready[2].revents != 0) {
      bool ended = false;
      for (const std::string& line : console.take(ended)) {
        manager.command(line);
        if (manager.finished()) break;
      }
      if (ended) manager.inputEnded(console.editing());
    }
  }
  return manager.exitStatus();
}
