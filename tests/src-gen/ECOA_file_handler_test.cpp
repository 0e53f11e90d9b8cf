/*
 * Checks the context and file calls of ECOA_file_handler against real files in a temporary
 * directory. The tests look at the results mostly with the standard library, so the calls are
 * judged by the bytes on disk and not just by each other. Context calls answer 0 or 1, while the
 * read and seek calls answer 0, 8 or 10 and move an index that the caller owns. The FILE handles
 * are opened and closed by the tests themselves.
 */
#include "ECOA_file_handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class FileHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // string.
    std::string scratch = (std::filesystem::temp_directory_path() / "zeq-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    directory_ = scratch;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp. directory_ is then still
    // empty, and there is nothing to remove.
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }
  // The context calls take a writable name, as their callers hand it.
  char* name(const std::string& file) {
    // names_ owns the string behind the returned pointer. A later push_back may move the strings,
    // so the pointer is good only until the next call of name().
    names_.push_back(path(file));
    return names_.back().data();
  }
  void write(const std::string& file, const std::string& contents) const {
    std::ofstream(path(file), std::ios::binary) << contents;
  }
  Bytes contents(const std::string& file) const {
    // A file that cannot be opened gives an empty result, just as an empty file does; existence
    // has to be checked separately.
    std::ifstream in(path(file), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path directory_;
  std::vector<std::string> names_;
};

}  // namespace

TEST_F(FileHandler, ZeroedContextOfSizeZeroLeavesAnEmptyFileAndFails) {
  write("ctx", "old contents");
  EXPECT_EQ(ECOA_write_zeroed_context(name("ctx"), 0), 1u);
  EXPECT_TRUE(std::filesystem::exists(path("ctx")));
  EXPECT_EQ(std::filesystem::file_size(path("ctx")), 0u);
}

TEST_F(FileHandler, ZeroedContextReplacesTheFileWithZeros) {
  // The old file is longer than every size tried, so bytes left over from it would show up in the
  // first pass as extra length.
  write("ctx", std::string(20000, 'x'));
  for (unsigned size : {1u, 4096u, 10000u}) {
    EXPECT_EQ(ECOA_write_zeroed_context(name("ctx"), size), 0u) << size;
    EXPECT_EQ(contents("ctx"), Bytes(size, 0)) << size;
  }
}

TEST_F(FileHandler, ContextRoundTripsAndAShortFileIsReadAsFarAsItGoes) {
  unsigned char context[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ECOA_write_context(name("ctx"), context, sizeof context), 0u);
  EXPECT_EQ(contents("ctx"), Bytes(context, context + 6));

  unsigned char back[6] = {};
  EXPECT_EQ(ECOA_get_context(name("ctx"), back, sizeof back), 0u);
  EXPECT_EQ(Bytes(back, back + 6), Bytes(context, context + 6));

  EXPECT_EQ(ECOA_write_context(name("ctx"), context, 2), 0u);
  EXPECT_EQ(contents("ctx"), Bytes({1, 2})) << "a shorter context truncates the file";

  // The nines mark what the call leaves untouched: the file holds 2 bytes, so elements 2 to 5 keep
  // their 9 although the result is 0.
  unsigned char longer[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(ECOA_get_context(name("ctx"), longer, sizeof longer), 0u);
  EXPECT_EQ(Bytes(longer, longer + 6), Bytes({1, 2, 9, 9, 9, 9}));
}

TEST_F(FileHandler, ContextThatCannotBeReadFailsAndLeavesTheBufferAlone) {
  write("empty", "");
  unsigned char buffer[4] = {7, 7, 7, 7};
  EXPECT_EQ(ECOA_get_context(name("missing"), buffer, sizeof buffer), 1u);
  EXPECT_EQ(ECOA_get_context(name("empty"), buffer, sizeof buffer), 1u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 7));
}

TEST_F(FileHandler, ContextThatCannotBeWrittenFails) {
  unsigned char context[8] = {1};
  EXPECT_EQ(ECOA_write_context(name("no-such-dir/ctx"), context, sizeof context), 1u);
  EXPECT_EQ(ECOA_write_zeroed_context(name("no-such-dir/ctx"), 8), 1u);
  EXPECT_EQ(ECOA_write_context(name("ctx"), context, 0), 1u);
  // A full disk: the bytes are accepted into the stream's buffer and lost when it is flushed, or
  // refused part way for a context larger than the buffer. Neither is a written context.
  static char full[] = "/dev/full";
  if (!std::filesystem::exists(full)) GTEST_SKIP() << "no /dev/full here";
  std::vector<unsigned char> large(1 << 20, 1);
  EXPECT_EQ(ECOA_write_context(full, context, sizeof context), 1u);
  EXPECT_EQ(ECOA_write_context(full, large.data(), static_cast<unsigned>(large.size())), 1u);
  EXPECT_EQ(ECOA_write_zeroed_context(full, 100000), 1u);
}

TEST_F(FileHandler, ReadFileAdvancesIndexByTheSizeAskedFor) {
  write("data", "0123456789");
  FILE* file = std::fopen(path("data").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  unsigned char buffer[16] = {};
  ECOA__uint32 out = 99, index = 0;

  EXPECT_EQ(ECOA_read_file(file, buffer, 4, &out, &index), 0u);
  EXPECT_EQ(out, 4u);
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");

  EXPECT_EQ(ECOA_read_file(file, buffer, 8, &out, &index), 0u) << "a short read near the end";
  EXPECT_EQ(out, 6u);
  // The index moves by the 8 bytes asked for and not by the 6 delivered: 4 + 8 = 12, past the 10
  // bytes of the file. Only out tells the real count.
  EXPECT_EQ(index, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "456789");

  out = 99;
  EXPECT_EQ(ECOA_read_file(file, buffer, 4, &out, &index), 8u) << "at the end";
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(index, 12u);
  std::fclose(file);

  out = 99;
  EXPECT_EQ(ECOA_read_file(nullptr, buffer, 4, &out, &index), 8u) << "no file";
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(index, 12u);
}

TEST_F(FileHandler, SeekKeepsInsideTheFileTheCallerKnows) {
  write("data", "0123456789");
  FILE* file = std::fopen(path("data").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  struct Case {
    ECOA__uint32 whence;
    ECOA__uint32 index;
    ECOA__int32 offset;
    ECOA__return_status result;
    ECOA__uint32 indexAfter;  // also the file's position after a successful seek
  };
  // Whence 0 counts from the start, 1 from the index and 2 from the size; other values give 8. A
  // target equal to the size is allowed: index 5 with offset 5 reaches 10, while offset 6 would
  // reach 11 and gives 10 as the result, with the index still at 5.
  const Case cases[] = {
      {0, 5, 0, 0, 0},  {0, 5, 3, 0, 3},          {0, 5, 10, 0, 10}, {0, 5, 11, 10, 5}, {0, 5, -1, 10, 5},
      {1, 5, 3, 0, 8},  {1, 5, 5, 0, 10},         {1, 5, 6, 10, 5},  {1, 5, -5, 0, 0},  {1, 5, -10, 10, 5},
      {2, 5, 0, 0, 10}, {2, 5, 1, 10, 5},         {2, 5, -4, 0, 6},  {2, 5, -10, 0, 0}, {2, 5, -11, 10, 5},
      {3, 5, 0, 8, 5},  {0xFFFFFFFF, 5, 1, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("whence " + std::to_string(c.whence) + " index " + std::to_string(c.index) + " offset " +
                 std::to_string(c.offset));
    // Brings the file's position in line with the index, so that after a refused seek the ftell
    // check below compares with this case and not with the one before.
    ASSERT_EQ(std::fseek(file, c.index, SEEK_SET), 0);
    ECOA__uint32 index = c.index, size = 10;
    EXPECT_EQ(ECOA_seek_file(file, c.offset, c.whence, &index, &size), c.result);
    EXPECT_EQ(index, c.indexAfter);
    EXPECT_EQ(std::ftell(file), static_cast<long>(c.indexAfter));
    EXPECT_EQ(size, 10u);
  }
  std::fclose(file);
}

// Counters near the top of the 32-bit range must not wrap round into the file.
TEST_F(FileHandler, SeekTargetsBeyondThe32BitRangeAreOutside) {
  write("data", "0123456789");
  FILE* file = std::fopen(path("data").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ECOA__uint32 index = 0xFFFFFFF0u, size = 0xFFFFFFF8u;
  // 0xFFFFFFF0 + 0x20 is 0x100000010, which cut to 32 bits would be 0x10 and look like a valid
  // target below the size. Counting from the size would likewise wrap to 0x18.
  EXPECT_EQ(ECOA_seek_file(file, 0x20, 1, &index, &size), 10u);
  EXPECT_EQ(ECOA_seek_file(file, 0x20, 2, &index, &size), 10u);
  EXPECT_EQ(index, 0xFFFFFFF0u);
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

TEST_F(FileHandler, SeekWithoutAFileOrOnOneThatCannotSeekChangesNothing) {
  ECOA__uint32 index = 3, size = 10;
  EXPECT_EQ(ECOA_seek_file(nullptr, 1, 0, &index, &size), 8u);
  EXPECT_EQ(index, 3u);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* pipeFile = fdopen(ends[0], "rb");
  ASSERT_NE(pipeFile, nullptr);
  // With offset 0 the targets are 0, 3 and 10, all within the size of 10, so the 8 comes from the
  // pipe refusing to seek and not from the range check.
  for (ECOA__uint32 whence : {0u, 1u, 2u}) {
    EXPECT_EQ(ECOA_seek_file(pipeFile, 0, whence, &index, &size), 8u) << whence;
    EXPECT_EQ(index, 3u);
  }
  std::fclose(pipeFile);
  close(ends[1]);
}
