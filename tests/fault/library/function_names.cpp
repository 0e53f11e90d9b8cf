/*
 * Maps the running executable's ELF file, collects its function symbols into a table sorted by
 * run-time address, and finds the function around a return address by binary search.
 * loadFunctionNames has to succeed before the stack queries can match anything: on an empty table
 * they answer false or null. The lookups neither lock nor allocate, and innermostFunction returns
 * a pointer into the file mapping, not a copy.
 */
#include "function_names.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zeq_fault {

namespace {

// Covers start up to but not including end, both already shifted to where the program is loaded.
struct Function {
  uintptr_t start;
  uintptr_t end;
  const char* name;
};

// Filled once, before any fault can be injected, and only read afterwards.
std::vector<Function> functions;

int findMainProgram(dl_phdr_info* info, size_t, void* bias) {
  // The first object reported is the executable itself.
  *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
  // A nonzero result ends dl_iterate_phdr, so the libraries that follow cannot overwrite the bias.
  return 1;
}

}  // namespace

bool loadFunctionNames() {
  if (!functions.empty()) return true;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(fd);
    return false;
  }
  // Kept mapped for the life of the process: the names are read from the mapping.
  void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return false;
  const auto* file = static_cast<const unsigned char*>(mapped);
  const size_t size = static_cast<size_t>(status.st_size);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shoff + static_cast<size_t>(header->e_shnum) * sizeof(Elf64_Shdr) > size) {
    return false;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff);
  uintptr_t bias = 0;
  dl_iterate_phdr(findMainProgram, &bias);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& table = sections[i];
    // In a symbol table, sh_link is the index of the section that holds its names.
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + table.sh_offset);
    const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
    for (size_t s = 0; s < table.sh_size / sizeof(Elf64_Sym); ++s) {
      const Elf64_Sym& symbol = symbols[s];
      // Undefined functions have the value 0, and a size of 0 would give a range that holds no
      // address.
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_value == 0 ||
          symbol.st_name >= strings.sh_size) {
        continue;
      }
      // With a bias of 0x5000, a symbol value of 0x120 becomes 0x5120.
      const uintptr_t start = bias + symbol.st_value;
      functions.push_back({start, start + symbol.st_size, names + symbol.st_name});
    }
  }
  std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
  return !functions.empty();
}

namespace {

const char* functionAt(void* returnAddress) {
  // A return address points just past its call, which may be the last byte of its function.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(returnAddress) - 1;
  // Finds the first function that starts after pc, leaving the one before it as candidate. With
  // ranges 100-120 and 200-230, return address 120 gives pc 119 and the first function; 150 gives
  // pc 149, in the gap, and null.
  auto next = std::upper_bound(functions.begin(), functions.end(), pc,
                               [](uintptr_t address, const Function& f) { return address < f.start; });
  if (next == functions.begin()) return nullptr;
  const Function& candidate = *(next - 1);
  return pc < candidate.end ? candidate.name : nullptr;
}

}  // namespace

bool anyFrameIn(void* const* frames, int count, const char* part) {
  for (int i = 0; i < count; ++i) {
    const char* name = functionAt(frames[i]);
    if (name != nullptr && strstr(name, part) != nullptr) return true;
  }
  return false;
}

const char* innermostFunction(void* const* frames, int count) {
  // Relies on the innermost frame coming first, as backtrace stores them.
  for (int i = 0; i < count; ++i) {
    if (const char* name = functionAt(frames[i])) return name;
  }
  return nullptr;
}

}  // namespace zeq_fault
