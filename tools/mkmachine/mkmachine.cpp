// mkmachine DIR: makes a simulated machine for the simulated program
// (MOVRANE_SIM_MACHINE=DIR).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "MachineBuilder.h"

namespace {

// An existing directory is taken only when it is empty: a machine is never
// made over someone's files.
bool IsEmptyOrMissing(const char* path) {
  DIR* directory = opendir(path);
  if (directory == nullptr) {
    return errno == ENOENT;
  }
  bool empty = true;
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  // A directory that cannot be listed is not taken for an empty one.
  empty = empty && errno == 0;
  closedir(directory);
  return empty;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    fprintf(stderr, "usage: mkmachine DIR\nMakes a default simulated machine in DIR (missing or empty).\n");
    return 2;
  }
  if (!IsEmptyOrMissing(argv[1])) {
    fprintf(stderr, "mkmachine: %s is not an empty directory\n", argv[1]);
    return 1;
  }
  std::string error;
  if (!MakeDefaultMachine(argv[1], &error)) {
    fprintf(stderr, "mkmachine: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
