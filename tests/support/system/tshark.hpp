#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeq_test {

// The fixture of a test of the dissector: skipped where tshark is not installed, with a scratch
// folder for its captures that is removed afterwards.
class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& folder() const { return folder_; }
  // dissect(), expecting tshark to succeed and the dissector to raise no Lua error.
  struct Dissection dissectChecked(const std::string& capture, const std::vector<std::string>& fields,
                                   bool twoPass = false, const std::vector<std::string>& options = {});

 private:
  std::string folder_;
};

// tshark on PATH, if installed.
std::optional<std::string> tsharkPath();

// The project's ELI dissector, tools/wireshark/eli.lua.
std::string eliDissectorPath();

// A capture decoded by tshark with the ELI dissector loaded, as fields of each frame.
struct Dissection {
  // One row per frame, one entry per requested field; several occurrences of a field in one frame
  // are joined with ',' (tshark's aggregator).
  std::vector<std::vector<std::string>> rows;
  std::string errors;  // tshark's standard error, without its warning about running as root
  int exitStatus = -1;
  // The value of `field` (one of those requested) in frame `number` (1-based).
  const std::string& at(int number, const std::string& field) const;
  std::vector<std::string> fields;
};

// Runs `tshark -X lua_script:<dissector> -r capture -T fields -e ...`; `twoPass` adds -2 so that
// earlier fragments learn the frame that completes them, `options` go before the fields (`-o`
// preferences, `-d` Decode As, `--enable-heuristic`). Every run also asks for the expert
// messages, so `luaErrors()` can tell whether the dissector failed anywhere.
Dissection dissect(const std::string& capture, const std::vector<std::string>& fields, bool twoPass = false,
                   const std::vector<std::string>& options = {});

// tshark's summary lines of a capture, showing only the Info column: what a run without -V or
// fields prints, for which Wireshark builds no protocol tree. One line per frame.
struct Summary {
  std::vector<std::string> info;
  std::string errors;
  int exitStatus = -1;
};
Summary summarise(const std::string& capture, const std::vector<std::string>& options = {});

// The fields the dissector registers (`tshark -G fields`): abbreviation to description.
std::vector<std::pair<std::string, std::string>> registeredFields(const std::string& prefix);

// Lua errors of a dissection: load errors on standard error and "Lua Error" expert messages.
std::string luaErrors(const Dissection& dissection);

// `tshark -i lo -w path` running in the caller's network namespace until stop() or destruction;
// ended by its PID.
class LiveCapture {
 public:
  explicit LiveCapture(const std::string& path);
  ~LiveCapture();
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;
  // Waits until tshark reports that it captures; false (with errors()) if it could not start.
  bool started(std::chrono::milliseconds timeout);
  // Stops the capture and waits for the file to be complete.
  void stop();
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  std::string errorPath_;
};

}  // namespace zeq_test
