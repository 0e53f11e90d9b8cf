/*
 * Keeps bytes as hexadecimal text in a heap record: blobCreate allocates the record and its text
 * and fills the text through encode, blobToString prints both fields, and blobDestroy releases the
 * two allocations.
 */
#include "BLOB.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t encode(char* dest, const unsigned char* src, size_t size) {
  size_t length = 0;
  for (size_t i = 0; i < size; ++i) {
    length += static_cast<size_t>(sprintf(dest + length, "%x", static_cast<unsigned>(src[i])));
  }
  // Needed for a size of 0, when no sprintf call has ended the text.
  dest[length] = '\0';
  return length;
}

BLOB blobCreate(const unsigned char* data, size_t size) {
  auto* blob = static_cast<BLOB>(malloc(sizeof(BLOB_t)));
  if (blob == nullptr) return nullptr;
  blob->size = 0;
  blob->data = nullptr;
  if (size == 0) return blob;
  auto* text = static_cast<char*>(calloc(2 * size + 1, 1));
  if (text == nullptr) return blob;
  blob->size = encode(text, data, size);
  blob->data = text;
  return blob;
}

void blobDestroy(BLOB blob) {
  if (blob == nullptr) return;
  free(blob->data);
  free(blob);
}

char* blobToString(BLOB blob, char* buff) {
  sprintf(buff, "#%ld#%s#", static_cast<long>(blob->size), blob->data != nullptr ? blob->data : "");
  return buff;
}
