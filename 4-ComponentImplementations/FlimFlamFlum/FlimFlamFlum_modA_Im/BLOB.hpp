// A byte buffer as hexadecimal text: each byte in the "%x" form, with no separators and no
// leading zeros, so a byte below 16 gives one character and any other two.
#pragma once

#include <cstddef>

struct BLOB_t {
  size_t size;  // characters of text
  char* data;   // the text, terminated by a zero byte; null when there is none
};
typedef BLOB_t* BLOB;

// Writes the text of `size` bytes to `dest` (room for 2 * size + 1 characters) and returns its
// length, the terminator not counted.
size_t encode(char* dest, const unsigned char* src, size_t size);
// Null when no memory was available for the record; a record of no bytes, or one whose text
// could not be allocated, has size 0 and no text.
BLOB blobCreate(const unsigned char* data, size_t size);
void blobDestroy(BLOB blob);
// Writes "#<size>#<text>#" to `buff`, which holds the text and 24 characters more.
char* blobToString(BLOB blob, char* buff);
