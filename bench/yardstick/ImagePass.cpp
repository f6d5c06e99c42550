// The yardstick process of the update process benchmark: reads the image
// file whole into a buffer of its size, copies it into another and compares
// the two, with the C library's allocator, as an ordinary program would.
// Exits 0 when the copy compares equal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (file == nullptr || fseek(file, 0, SEEK_END) != 0) {
    return 2;
  }
  const long size = ftell(file);
  if (size <= 0 || fseek(file, 0, SEEK_SET) != 0) {
    return 2;
  }
  auto* image = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
  auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
  if (image == nullptr || copy == nullptr ||
      fread(image, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
    return 2;
  }
  fclose(file);
  memcpy(copy, image, static_cast<size_t>(size));
  const int same = memcmp(copy, image, static_cast<size_t>(size)) == 0;
  free(copy);
  free(image);
  return same ? 0 : 1;
}
