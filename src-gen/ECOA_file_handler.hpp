// Warm-start contexts kept in files, and access to the persistent data files of modules, for the
// module containers. Each context call opens its file, makes one transfer and closes it again.
#pragma once

#include <cstdio>

#include "ECOA.hpp"

// 0 when the whole context reached the file, 1 otherwise (also for a context of size 0).
ECOA__return_status ECOA_write_zeroed_context(char* filename, unsigned int contextSize);
ECOA__return_status ECOA_write_context(char* filename, void* warm_context, unsigned int contextSize);
// 0 when at least one byte was read (a shorter file is read as far as it goes), 1 when the file
// cannot be opened or is empty; the buffer is untouched beyond what was read.
ECOA__return_status ECOA_get_context(char* filename, void* warm_context, unsigned int contextSize);

// The caller owns the counters: index is the position it keeps, current_file_size the size it
// knows. A read of at least one byte returns 0 and advances index by in_size, the size asked for
// (also when fewer bytes were there); nothing read returns 8 and leaves index alone.
ECOA__return_status ECOA_read_file(FILE* file, ECOA__byte* memory_address, ECOA__uint32 in_size, ECOA__uint32* out_size,
                                   ECOA__uint32* index);
// whence 0, 1, 2 seeks from the start, from index, from current_file_size. A target outside
// [0, current_file_size] returns 10, a seek the system refuses 8, and so do a missing file and an
// unknown whence; in each of these cases neither the file's position nor index changes.
ECOA__return_status ECOA_seek_file(FILE* file, ECOA__int32 offset, ECOA__seek_whence_type whence, ECOA__uint32* index,
                                   ECOA__uint32* current_file_size);
