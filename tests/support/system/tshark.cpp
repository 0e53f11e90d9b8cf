#include "tshark.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "command.hpp"
#include "file_reading.hpp"

namespace zeq_test {

namespace {

using namespace std::chrono_literals;

std::string withoutRootWarning(const std::string& text) {
  std::istringstream lines(text);
  std::string line, kept;
  while (std::getline(lines, line)) {
    if (line.find("Running as user \"root\"") != std::string::npos) continue;
    kept += line + "\n";
  }
  return kept;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

const char* const EXPERT_MESSAGES = "_ws.expert.message";

}  // namespace

std::optional<std::string> tsharkPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/tshark";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string eliDissectorPath() { return std::string(ZEQ_SOURCE_DIR) + "/tools/wireshark/eli.lua"; }

const std::string& Dissection::at(int number, const std::string& field) const {
  static const std::string none;
  for (size_t column = 0; column < fields.size(); ++column) {
    if (fields[column] != field) continue;
    if (number < 1 || static_cast<size_t>(number) > rows.size()) return none;
    const auto& row = rows[static_cast<size_t>(number) - 1];
    return column < row.size() ? row[column] : none;
  }
  throw std::invalid_argument("field not requested: " + field);
}

Dissection dissect(const std::string& capture, const std::vector<std::string>& fields, bool twoPass,
                   const std::vector<std::string>& options) {
  Dissection result;
  result.fields = fields;
  result.fields.push_back(EXPERT_MESSAGES);
  std::vector<std::string> arguments = {"tshark", "-X", "lua_script:" + eliDissectorPath(), "-r", capture};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"});
  if (twoPass) arguments.push_back("-2");
  for (const auto& field : result.fields) {
    arguments.push_back("-e");
    arguments.push_back(field);
  }
  const CommandResult run = runCommand(arguments, 120s);
  result.exitStatus = run.exitStatus;
  for (const auto& line : split(run.out, '\n')) {
    if (!line.empty()) result.rows.push_back(split(line, '\t'));
  }
  result.errors = withoutRootWarning(run.err);
  return result;
}

Summary summarise(const std::string& capture, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"tshark", "-X", "lua_script:" + eliDissectorPath(), "-r", capture,
                                        "-o", "gui.column.format:\"Info\",\"%i\""};
  arguments.insert(arguments.end(), options.begin(), options.end());
  const CommandResult run = runCommand(arguments, 120s);
  Summary summary;
  summary.exitStatus = run.exitStatus;
  summary.errors = withoutRootWarning(run.err);
  summary.info = split(run.out, '\n');
  if (!summary.info.empty() && summary.info.back().empty()) summary.info.pop_back();
  return summary;
}

std::vector<std::pair<std::string, std::string>> registeredFields(const std::string& prefix) {
  // -G must come first; the script is loaded all the same.
  const CommandResult run = runCommand({"tshark", "-G", "fields", "-X", "lua_script:" + eliDissectorPath()}, 120s);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& line : split(run.out, '\n')) {
    const auto columns = split(line, '\t');
    // F, name, abbreviation, type, protocol, base, mask, description
    if (columns.size() >= 8 && columns[0] == "F" && columns[2].rfind(prefix, 0) == 0) {
      fields.emplace_back(columns[2], columns[7]);
    }
  }
  return fields;
}

namespace {

// An installed copy of the dissector that is not the source's: tshark loads it first, and the
// source's copy then steps aside, so a run would test the installed one.
std::string staleInstalledCopy() {
  const std::string folders = runCommand({"tshark", "-G", "folders"}, 60s).out;
  const std::string source = readWholeFile(eliDissectorPath());
  std::string stale;
  for (const char* kind : {"Global Lua Plugins:", "Personal Lua Plugins:"}) {
    const size_t at = folders.find(kind);
    if (at == std::string::npos) continue;
    const size_t start = folders.find_first_not_of(" \t", at + strlen(kind));
    const std::string dir = folders.substr(start, folders.find('\n', start) - start);
    const std::string installed = dir + "/eli.lua";
    if (std::filesystem::exists(installed) && readWholeFile(installed) != source) {
      stale += "an installed " + installed + " differs from the source and would be tested instead\n";
    }
  }
  return stale;
}

}  // namespace

std::string luaErrors(const Dissection& dissection) {
  static const std::string stale = staleInstalledCopy();
  std::string errors = stale;
  if (dissection.errors.find("Lua") != std::string::npos) errors += dissection.errors;
  for (size_t frame = 1; frame <= dissection.rows.size(); ++frame) {
    const auto& experts = dissection.at(static_cast<int>(frame), EXPERT_MESSAGES);
    if (experts.find("Lua Error") != std::string::npos) {
      errors += "frame " + std::to_string(frame) + ": " + experts + "\n";
    }
  }
  return errors;
}

void DissectorTest::SetUp() {
  if (!tsharkPath()) GTEST_SKIP() << "tshark is not installed (scripts/install-dependencies installs it)";
  char folder[] = "/tmp/zeq-dissector-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  folder_ = folder;
}

void DissectorTest::TearDown() {
  if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

Dissection DissectorTest::dissectChecked(const std::string& capture, const std::vector<std::string>& fields,
                                         bool twoPass, const std::vector<std::string>& options) {
  Dissection result = dissect(capture, fields, twoPass, options);
  EXPECT_EQ(result.exitStatus, 0) << result.errors;
  EXPECT_EQ(luaErrors(result), "");
  return result;
}

LiveCapture::LiveCapture(const std::string& path) : errorPath_(scratchFile("tshark-capture")) {
  pid_ = spawn({"tshark", "-i", "lo", "-w", path, "-q"}, "/dev/null", errorPath_);
}

LiveCapture::~LiveCapture() {
  stop();
  std::filesystem::remove(errorPath_);
}

bool LiveCapture::started(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // tshark says "Capturing on" before dumpcap has opened the interface; "Capture started"
    // comes once packets are taken.
    if (readWholeFile(errorPath_).find("Capture started") != std::string::npos) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void LiveCapture::stop() {
  if (pid_ < 0) return;
  // dumpcap hands packets on a block of its ring at a time, at the latest after its 250 ms poll;
  // what is still in a block at the interrupt would be lost.
  std::this_thread::sleep_for(1s);
  kill(pid_, SIGINT);
  waitForProcess(pid_, 10s);
  pid_ = -1;
}

std::string LiveCapture::errors() const { return withoutRootWarning(readWholeFile(errorPath_)); }

}  // namespace zeq_test
