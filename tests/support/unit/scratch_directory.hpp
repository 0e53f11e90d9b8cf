#pragma once

#include <string>

namespace zeq_test {

// A fresh directory that the test process works in while it lives (code under test writes files
// such as data.log into its working directory); removed with what it holds afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string read(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace zeq_test
