/*
 * Moves the whole process into a unique directory under /tmp and back again, so nested instances
 * must end in reverse order of creation.
 */
#include "scratch_directory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zeq_test {

ScratchDirectory::ScratchDirectory() {
  char scratch[] = "/tmp/zeq-work-XXXXXX";
  if (mkdtemp(scratch) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = scratch;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Leaves the directory before deleting it; the error codes keep a failure from throwing out of
  // the destructor.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::read(const std::string& name) const {
  std::ifstream file(path_ + "/" + name);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace zeq_test
