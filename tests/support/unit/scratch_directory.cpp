/*
 * Switches the working directory, which the whole process shares, so objects whose lives overlap
 * must end in reverse order.
 */
#include "scratch_directory.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "file_reading.hpp"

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
  // Steps out before the directory is deleted; the error codes keep the destructor from throwing.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::read(const std::string& name) const { return readWholeFile(path_ + "/" + name); }

}  // namespace zeq_test
