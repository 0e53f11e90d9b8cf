"""The tools' model of the zeq PD, for the programs that read what the PD and its peers show (the
timing report, the web view, ./run's labeller). Each module holds one fact or one piece of the
model, written once here or taken from what the build writes out of the PD's own tables:

  share         where the build's data files lie (share/zeq), and what is said when one is missing
  version       the project's version
  escape        bytes as zeq_monitor shows them: printable ASCII as itself, \\\\, \\a, \\x1b, ...
  printf        a printf format as the pattern of the texts it prints
  diagnostics   the PD's diagnostics and their rate-limited kinds (share/zeq/diagnostics.json)
  lines         the lines of data.log, the console and the monitoring port
  application   the application's cycle and its delayed events (share/zeq/application.json)
  schedule      the ticks against the 3 s schedule fitted to them: deviation, drift, jitter
  events        delayed events matched with their requests, and the chains of a cycle

Nothing here reads a data file at import: a module loads what it needs when first asked, so that
--help and --version work before anything is built.
"""
