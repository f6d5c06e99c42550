// mkmachine DIR: makes a simulated machine for the simulated program
// (MOVRANE_SIM_MACHINE=DIR).
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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

constexpr char kUsage[] =
    "usage: mkmachine [--varrtmh ADDRESS,SIZE] [--smi-7f ADDRESS] DIR\n"
    "Makes a default simulated machine in DIR (missing or empty).\n"
    "  --varrtmh ADDRESS,SIZE  the firmware publishes its runtime buffer in the\n"
    "                          variable \"VarRtmh\" (default: no such variable)\n"
    "  --smi-7f ADDRESS        the runtime buffer the firmware answers to SMI 0x7F;\n"
    "                          0 leaves the SMI unanswered (default: 0x7a000000)\n";

bool ParseNumber(const char* text, char stop, uint64_t* value, const char** end) {
  if (text[0] == '\0' || text[0] == '-') {
    return false;
  }
  errno = 0;
  char* after = nullptr;
  *value = strtoull(text, &after, 0);
  *end = after;
  return errno == 0 && after != text && *after == stop;
}

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* directory = nullptr;
  const char* varrtmh = nullptr;
  const char* smi7f = nullptr;
  for (int i = 1; i < argc; i++) {
    if ((strcmp(argv[i], "--varrtmh") == 0 || strcmp(argv[i], "--smi-7f") == 0) && i + 1 < argc) {
      (argv[i][2] == 'v' ? varrtmh : smi7f) = argv[i + 1];
      i++;
    } else if (argv[i][0] == '-' || argv[i][0] == '\0' || directory != nullptr) {
      return Usage();
    } else {
      directory = argv[i];
    }
  }
  uint64_t address = 0, size = 0, answer = 0;
  const char* end = nullptr;
  if (directory == nullptr ||
      (varrtmh != nullptr && !(ParseNumber(varrtmh, ',', &address, &end) && ParseNumber(end + 1, '\0', &size, &end))) ||
      (smi7f != nullptr && !ParseNumber(smi7f, '\0', &answer, &end))) {
    return Usage();
  }
  if (!IsEmptyOrMissing(directory)) {
    fprintf(stderr, "mkmachine: %s is not an empty directory\n", directory);
    return 1;
  }
  std::string error;
  if (!MakeDefaultMachine(directory, &error)) {
    fprintf(stderr, "mkmachine: %s\n", error.c_str());
    return 1;
  }
  if (varrtmh != nullptr && !WriteRuntimeBufferVariable(directory, BuildRuntimeBufferRecord(address, size))) {
    fprintf(stderr, "mkmachine: cannot write \"VarRtmh\": %s\n", strerror(errno));
    return 1;
  }
  if (smi7f != nullptr && !SetFirmwareSetting(directory, "runtime-buffer", std::to_string(answer))) {
    fprintf(stderr, "mkmachine: cannot write firmware.conf: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
