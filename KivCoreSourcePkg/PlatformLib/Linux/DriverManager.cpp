// The utility driver's life in a run: built from the archive the program
// carries (or taken from a prebuilt module), loaded, given its node, checked
// and, at exit, unloaded.
//
// Everything the build touches lives in a private directory made for the
// run (mode 0700) in the current directory and removed afterwards; only the
// results the user asked for ("varazidu_mod.o", the kit) are left in the
// current directory. Commands run with an argument vector, never through a
// shell.
#include "DriverManager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "DriverInterface.h"
#include "EfiVariables.h"
#include "HostOperations.h"
#include "KivString.h"
#include "ResourceContainer.h"
#include "UsageScreens.h"

namespace {

constexpr char kDeviceNode[] = "/dev/zorfl";
constexpr char kProcDevices[] = "/proc/devices";
constexpr char kDriverName[] = "varazidu";
constexpr char kModuleName[] = "varazidu_mod";
constexpr char kPrebuiltName[] = "varazidu_mod.o";
constexpr char kArchiveName[] = "varazidu.tgz";
constexpr char kSourceFolder[] = "DriverSource";
constexpr char kErrorFileName[] = "qeldrv.gen_error";
constexpr char kPrivateTemplate[] = "varazidu.XXXXXX";

constexpr char kTar[] = "/bin/tar";
constexpr char kMake[] = "/usr/bin/make";
constexpr char kInsmod[] = "/sbin/insmod";
constexpr char kRmmod[] = "/sbin/rmmod";
constexpr char kRm[] = "/bin/rm";

constexpr u32 kPathSize = 4096;
// Room for make's own words and the ones passed on from the command line.
constexpr u32 kMakeWordLimit = 64;
constexpr u32 kProcDevicesLimit = 16384;
constexpr u32 kMinimumDriverVersion = 100;

constinit int mDriverHandle = -1;
constinit int mDriverError = 0;
constinit u8 mDriverLoaded = 0;
constinit u8 mDriverBuilt = 0;

struct PathBuffer {
  char Text[kPathSize];
};

// False when the text does not fit.
[[nodiscard]] KIV_PRINTF(2, 3) bool FormatPath(PathBuffer* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(out->Text, sizeof out->Text, format, args);
  va_end(args);
  return written > 0 && static_cast<size_t>(written) < sizeof out->Text;
}

// directory + "/" + name; false when it does not fit.
[[nodiscard]] bool JoinPath(PathBuffer* out, const char* directory, const char* name) {
  const size_t length = strlen(directory);
  const char* separator = length > 0 && directory[length - 1] == '/' ? "" : "/";
  return FormatPath(out, "%s%s%s", directory, separator, name);
}

[[nodiscard]] bool WorkPath(PathBuffer* out, const char* name) {
  PathBuffer work;
  if (gHost->GetWorkDirectory(work.Text, sizeof work.Text) != 0) {
    return false;
  }
  return JoinPath(out, work.Text, name);
}

bool PathExists(const char* path) {
  struct stat info;
  return gHost->Stat(path, &info) == 0;
}

// The private directory of one build, in the current directory.
[[nodiscard]] bool MakePrivateDirectory(PathBuffer* directory) {
  return WorkPath(directory, kPrivateTemplate) && gHost->MakeTempDirectory(directory->Text) == 0;
}

void RemovePrivateDirectory(const PathBuffer& directory) {
  const char* const argv[] = {kRm, "-rf", "--", directory.Text, nullptr};
  (void)gHost->RunCommand(argv);
}

[[nodiscard]] bool WriteNewFile(const char* path, const u8* data, u32 size) {
  const int fd = gHost->Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = HostWriteFull(fd, data, size);
  return gHost->Close(fd) == 0 && written;
}

// The archive written and the archive extracted are the same file, and a
// failed extraction is a failed unpack.
[[nodiscard]] bool UnpackDriverSource(const PathBuffer& directory) {
  PathBuffer archive;
  if (!JoinPath(&archive, directory.Text, kArchiveName)) {
    return false;
  }
  u8* item = nullptr;
  u32 itemSize = 0;
  bool written;
  if (GetEmbeddedItem("@QDV", &item, &itemSize)) {
    written = WriteNewFile(archive.Text, item, itemSize);
    MemFree(item);
  } else if (kBuiltinDriverArchiveSize != 0) {
    written = WriteNewFile(archive.Text, kBuiltinDriverArchive, kBuiltinDriverArchiveSize);
  } else {
    return false;
  }
  bool extracted = false;
  if (written) {
    const char* const argv[] = {kTar, "--no-same-owner", "-m", "-x", "-z", "-f", archive.Text,
                                "-C", directory.Text, nullptr};
    extracted = gHost->RunCommand(argv) == 0;
  }
  (void)gHost->Unlink(archive.Text);
  return extracted;
}

// Words handed to make: NAME=value only, with a name of capitals, digits
// and underscores and a value that make cannot expand or split.
bool IsMakeVariableWord(const char* word) {
  const char* equals = strchr(word, '=');
  if (equals == nullptr || equals == word || (*word >= '0' && *word <= '9')) {
    return false;
  }
  for (const char* c = word; c < equals; c++) {
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_')) {
      return false;
    }
  }
  for (const char* c = equals + 1; *c != '\0'; c++) {
    const bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                       strchr("/._-+,:@=~", *c) != nullptr;
    if (!plain) {
      return false;
    }
  }
  return true;
}

bool IsDriverOption(const char* word) {
  return OptionEquals(word, "/makedrv", true) || OptionEquals(word, "/gendrv", true);
}

// Runs make in the private directory's source folder: the build's own
// words come last, so no word from the command line moves its output or its
// error file. -1 when the words cannot be accepted.
int RunMake(const PathBuffer& directory, ArgList* args, u8 generate, const char* kitDirectory) {
  PathBuffer source;
  PathBuffer output;
  PathBuffer errorLog;
  PathBuffer shipped;
  if (!JoinPath(&source, directory.Text, kSourceFolder) ||
      !FormatPath(&output, "OUTPUT=%s/%s", directory.Text, kModuleName) ||
      !FormatPath(&errorLog, "ERROR_LOG=%s/%s", directory.Text, kErrorFileName) ||
      !FormatPath(&shipped, "PATH_SHIPPED=%s", kitDirectory)) {
    return -1;
  }
  const char* argv[kMakeWordLimit + 1] = {};
  u32 count = 0;
  argv[count++] = kMake;
  argv[count++] = "-C";
  argv[count++] = source.Text;
  if (generate != 0) {
    argv[count++] = "gendrv";
  }
  if (args != nullptr) {
    for (u32 i = 2; i < ListCount(args); i++) {
      const char* word = (*ListGetAt(args, i))->Argv;
      if (IsDriverOption(word)) {
        continue;
      }
      if (!IsMakeVariableWord(word) || count + 4 > kMakeWordLimit) {
        return -1;
      }
      argv[count++] = word;
    }
  }
  argv[count++] = output.Text;
  argv[count++] = errorLog.Text;
  argv[count++] = shipped.Text;
  argv[count] = nullptr;
  return gHost->RunCommand(argv);
}

// The build of the load: the module lands in the private directory.
[[nodiscard]] bool BuildDriver(const PathBuffer& directory) {
  PathBuffer module;
  return JoinPath(&module, directory.Text, kModuleName) && RunMake(directory, nullptr, 0, directory.Text) == 0 &&
         PathExists(module.Text);
}

// A prebuilt module goes into the kernel only when root alone can have
// written it: a regular file (not followed through a link) owned by root
// and writable by nobody else. It is copied from the descriptor that was
// checked, so the file cannot be swapped between the check and the load.
enum class Prebuilt : u8 { Missing, Refused, Copied };

Prebuilt CopyPrebuiltModule(const char* destination) {
  PathBuffer prebuilt;
  if (!WorkPath(&prebuilt, kPrebuiltName)) {
    return Prebuilt::Refused;
  }
  const int fd = gHost->Open(prebuilt.Text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    return errno == ENOENT ? Prebuilt::Missing : Prebuilt::Refused;
  }
  struct stat info;
  bool copied = gHost->FileStat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
                (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (copied) {
    const int out = gHost->Open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    copied = out >= 0;
    u8 block[4096];
    long got = 0;
    while (copied && (got = HostReadFull(fd, block, sizeof block)) > 0) {
      copied = HostWriteFull(out, block, static_cast<u64>(got));
    }
    copied = copied && got == 0;
    if (out >= 0) {
      copied = gHost->Close(out) == 0 && copied;
    }
  }
  (void)gHost->Close(fd);
  return copied ? Prebuilt::Copied : Prebuilt::Refused;
}

bool IsWordEnd(char c) { return c == '\0' || c == '\n' || c == ' ' || c == '\t'; }

// The framed banner above the old-driver message.
void PrintDriverBanner() {
  gPrint("%s", kBoxBorder);
  gPrint("|");
  PrintCentered("ZOR Linux Utility Driver", 75);
  gPrint("|\n|");
  PrintCentered("Driver version check", 75);
  gPrint("|\n|");
  PrintCentered("", 75);
  gPrint("|\n%s", kBoxBorder);
}

bool CheckDriverVersion() {
  ZORDRV_INFO info = {};
  info.InfoLength = sizeof info;
  (void)gHost->Ioctl(mDriverHandle, CMD_GET_DRIVER_INFO, &info);
  if (info.Major * 100 + info.Minor >= kMinimumDriverVersion) {
    return true;
  }
  PrintDriverBanner();
  gPrint(" Checking Driver version ...\n Old driver v%d.%02d found - please get version v%d.%02d or above.\n",
         static_cast<int>(info.Major), static_cast<int>(info.Minor), static_cast<int>(kMinimumDriverVersion / 100),
         static_cast<int>(kMinimumDriverVersion % 100));
  return false;
}

// The prebuilt module, or else the one built from the archive, copied into
// the private directory and handed to insmod (whose verdict the driver's
// entry in /proc/devices gives). 0, KIV_ERR_MAKE_DRIVER or
// KIV_ERR_LOAD_DRIVER.
[[nodiscard]] u32 InsertModule(const PathBuffer& directory) {
  PathBuffer module;
  if (!JoinPath(&module, directory.Text, kModuleName)) {
    return KIV_ERR_MAKE_DRIVER;
  }
  const Prebuilt prebuilt = CopyPrebuiltModule(module.Text);
  if (prebuilt == Prebuilt::Refused) {
    return KIV_ERR_LOAD_DRIVER;
  }
  if (prebuilt == Prebuilt::Missing && !(UnpackDriverSource(directory) && BuildDriver(directory))) {
    return KIV_ERR_MAKE_DRIVER;
  }
  const char* const argv[] = {kInsmod, module.Text, nullptr};
  (void)gHost->RunCommand(argv);
  return 0;
}

void RemoveModule() {
  const char* const argv[] = {kRmmod, kModuleName, nullptr};
  (void)gHost->RunCommand(argv);
}

// "/MAKEDRV" and "/GENDRV" alike.
bool BuildOptionHook(ArgList* args, const char* option, const char* verb, u8 generate) {
  for (u32 i = 0; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    if (!OptionEquals(record->Argv, option, true)) {
      continue;
    }
    PrintNordaBanner();
    record->Consumed = 1;
    gPrint(" - Program initializing .. \n");
    gPrint(" - %s ZOR Linux driver .... ", verb);
    if (MakeDriver(args, generate)) {
      gPrint("ok\n");
      gPrint(" - Program ended normally.\n");
      mDriverBuilt = 1;
      return true;
    }
    gPrint("Failed.\n");
    mDriverError = KIV_ERR_MAKE_DRIVER;
  }
  return false;
}

}  // namespace

int FindDriverMajor() {
  const int fd = gHost->Open(kProcDevices, O_RDONLY, 0);
  if (fd < 0) {
    return 0;
  }
  char text[kProcDevicesLimit + 1];
  const long got = HostReadFull(fd, text, kProcDevicesLimit);
  (void)gHost->Close(fd);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  // Only the character devices count; each line is "<major> <name>".
  const char* line = strstr(text, "Character devices:");
  if (line == nullptr) {
    return 0;
  }
  const size_t nameLength = strlen(kDriverName);
  for (line = strchr(line, '\n'); line != nullptr && line[1] != '\n' && line[1] != '\0';
       line = strchr(line + 1, '\n')) {
    const char* c = line + 1;
    while (*c == ' ') {
      c++;
    }
    int major = 0;
    const char* digits = c;
    while (*c >= '0' && *c <= '9' && major < 100000) {
      major = major * 10 + (*c++ - '0');
    }
    if (c == digits || *c != ' ') {
      continue;
    }
    c++;
    if (strncmp(c, kDriverName, nameLength) == 0 && IsWordEnd(c[nameLength]) && major > 0) {
      return major;
    }
  }
  return 0;
}

u32 LoadDriver() {
  PathBuffer directory;
  if (!MakePrivateDirectory(&directory)) {
    return KIV_ERR_MAKE_DRIVER;
  }
  const u32 inserted = InsertModule(directory);
  // The kernel holds its own copy once the module is in.
  RemovePrivateDirectory(directory);
  if (inserted != 0) {
    return inserted;
  }

  const int major = FindDriverMajor();
  if (major == 0) {
    return KIV_ERR_LOAD_DRIVER;
  }
  // A node an earlier run left behind would make the new one fail.
  (void)gHost->Unlink(kDeviceNode);
  if (gHost->MakeCharacterDevice(kDeviceNode, 0600, static_cast<u32>(major), 0) == 0) {
    const int handle = gHost->Open(kDeviceNode, O_RDWR, 0);
    if (handle >= 0) {
      mDriverHandle = handle;
      if (CheckDriverVersion()) {
        return 0;
      }
      (void)UnloadDriver();
      return KIV_ERR_LOAD_DRIVER;
    }
  }
  (void)gHost->Unlink(kDeviceNode);
  RemoveModule();
  return KIV_ERR_LOAD_DRIVER;
}

int UnloadDriver() {
  if (mDriverHandle == -1) {
    return -1;
  }
  (void)gHost->Close(mDriverHandle);
  mDriverHandle = -1;
  RemoveModule();
  return gHost->Unlink(kDeviceNode);
}

bool MakeDriver(ArgList* args, u8 generate) {
  PathBuffer directory;
  PathBuffer work;
  if (gHost->GetWorkDirectory(work.Text, sizeof work.Text) != 0 || !MakePrivateDirectory(&directory)) {
    gStatus = KIV_ERR_MAKE_DRIVER;
    return false;
  }
  bool built = UnpackDriverSource(directory);
  if (built) {
    const int status = RunMake(directory, args, generate, work.Text);
    PathBuffer result;
    if (generate == 0) {
      // The module becomes the prebuilt module of later runs.
      PathBuffer prebuilt;
      built = status == 0 && JoinPath(&result, directory.Text, kModuleName) && PathExists(result.Text) &&
              JoinPath(&prebuilt, work.Text, kPrebuiltName) && gHost->Rename(result.Text, prebuilt.Text) == 0;
    } else {
      // The kit is in the current directory; the error file says whether
      // the build could start.
      built = status == 0 && JoinPath(&result, directory.Text, kErrorFileName) && !PathExists(result.Text);
    }
  }
  RemovePrivateDirectory(directory);
  gStatus = built ? KIV_SUCCESS : KIV_ERR_MAKE_DRIVER;
  return built;
}

// The error file of a failed build lives in that build's private directory
// and goes with it, so an earlier failure never keeps a later run from
// loading the driver.
bool LoadDriverHook(ArgList*, u32 countSoFar) {
  if (countSoFar == 0) {
    mDriverError = static_cast<int>(LoadDriver());
  }
  mDriverLoaded = mDriverError == 0 ? 1 : 0;
  return mDriverLoaded != 0;
}

bool MakeDriverHook(ArgList* args, u32) { return BuildOptionHook(args, "/makedrv", "Make", 0); }

bool GenDriverHook(ArgList* args, u32) { return BuildOptionHook(args, "/gendrv", "Generate", 1); }

void UnloadDriverHook(ArgList*) {
  if (mDriverLoaded != 0) {
    (void)UnloadDriver();
  }
}

// The option words are looked at where they act (the Secure Boot rule and
// the start-up hooks).
void ScanDriverOptions(ArgList*, u8*) {}

// With Secure Boot on, the kernel takes no module this program builds: only
// a prebuilt module, or an explicit driver option, lets the run go on.
void CheckSecureBootDriver(ArgList* args, u8* continueFlag) {
  PathBuffer prebuilt;
  if (!IsSecureBootEnabled() || (WorkPath(&prebuilt, kPrebuiltName) && PathExists(prebuilt.Text))) {
    return;
  }
  *continueFlag = 0;
  gStatus = KIV_ERR_SECURE_BOOT_DRIVER;
  for (u32 i = 0; i < ListCount(args); i++) {
    if (IsDriverOption((*ListGetAt(args, i))->Argv)) {
      *continueFlag = 1;
      gStatus = KIV_SUCCESS;
    }
  }
  if (*continueFlag == 0) {
    PrintManufactureBanner();
  }
}

bool WasDriverBuilt() { return mDriverBuilt != 0; }

int GetDriverHandle() { return mDriverHandle; }

int GetDriverError() { return mDriverError; }

void ResetDriverManagerState() {
  mDriverHandle = -1;
  mDriverError = 0;
  mDriverLoaded = 0;
  mDriverBuilt = 0;
}
