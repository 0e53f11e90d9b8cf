#include "ECOA_file_handler.hpp"

#include <cstdint>

namespace {

constexpr ECOA__return_status FILE_OK = 0;
constexpr ECOA__return_status CONTEXT_FAILED = 1;
constexpr ECOA__return_status FILE_REFUSED = 8;
constexpr ECOA__return_status OUTSIDE_FILE = 10;

// Writes contextSize bytes, taking each piece from next(piece, room), which returns how many bytes
// it gave. A context counts as written only when every byte reached the file: fclose is checked
// too, since a small context sits in the stream's buffer until then, so a full disk shows there.
template <typename NextPiece>
ECOA__return_status writeContext(const char* filename, unsigned int contextSize, NextPiece next) {
  FILE* file = std::fopen(filename, "wb");
  if (file == nullptr) return CONTEXT_FAILED;
  std::size_t written = 0;
  while (written < contextSize) {
    const void* piece;
    const std::size_t length = next(&piece, contextSize - written);
    const std::size_t done = std::fwrite(piece, 1, length, file);
    written += done;
    if (done < length) break;
  }
  const bool closed = std::fclose(file) == 0;
  return (contextSize > 0 && written == contextSize && closed) ? FILE_OK : CONTEXT_FAILED;
}

}  // namespace

ECOA__return_status ECOA_write_zeroed_context(char* filename, unsigned int contextSize) {
  static const unsigned char zeros[4096] = {};
  return writeContext(filename, contextSize, [](const void** piece, std::size_t room) {
    *piece = zeros;
    return room < sizeof zeros ? room : sizeof zeros;
  });
}

ECOA__return_status ECOA_write_context(char* filename, void* warm_context, unsigned int contextSize) {
  const unsigned char* rest = static_cast<const unsigned char*>(warm_context);
  return writeContext(filename, contextSize, [&rest](const void** piece, std::size_t room) {
    *piece = rest;
    rest += room;
    return room;
  });
}

ECOA__return_status ECOA_get_context(char* filename, void* warm_context, unsigned int contextSize) {
  FILE* file = std::fopen(filename, "rb");
  if (file == nullptr) return CONTEXT_FAILED;
  const std::size_t read = std::fread(warm_context, 1, contextSize, file);
  std::fclose(file);
  return read > 0 ? FILE_OK : CONTEXT_FAILED;
}

ECOA__return_status ECOA_read_file(FILE* file, ECOA__byte* memory_address, ECOA__uint32 in_size, ECOA__uint32* out_size,
                                   ECOA__uint32* index) {
  *out_size = 0;
  if (file != nullptr) *out_size = static_cast<ECOA__uint32>(std::fread(memory_address, 1, in_size, file));
  if (*out_size == 0) return FILE_REFUSED;
  *index += in_size;
  return FILE_OK;
}

ECOA__return_status ECOA_seek_file(FILE* file, ECOA__int32 offset, ECOA__seek_whence_type whence, ECOA__uint32* index,
                                   ECOA__uint32* current_file_size) {
  if (file == nullptr) return FILE_REFUSED;
  int origin;
  std::int64_t base;
  switch (whence) {
    case 0:
      origin = SEEK_SET;
      base = 0;
      break;
    case 1:
      origin = SEEK_CUR;
      base = *index;
      break;
    case 2:
      origin = SEEK_END;
      base = *current_file_size;
      break;
    default:
      return FILE_REFUSED;
  }
  // Computed wide, so that no target wraps round into the file: before its start and beyond the
  // size the caller knows are both outside.
  const std::int64_t target = base + offset;
  if (target < 0 || target > static_cast<std::int64_t>(*current_file_size)) return OUTSIDE_FILE;
  if (std::fseek(file, offset, origin) != 0) return FILE_REFUSED;
  *index = static_cast<ECOA__uint32>(target);
  return FILE_OK;
}
