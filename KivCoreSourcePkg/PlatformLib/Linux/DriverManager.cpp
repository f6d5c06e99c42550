// The utility driver's life in a run: built from the archive the program
// carries (or taken from a prebuilt module), loaded, given its node, checked
// and, at exit, unloaded.
//
// Everything the build touches lives in a private directory made for the
// run (mode 0700) under /tmp and removed afterwards. Its whole path is the
// program's own choice, so make, which expands "$(...)" in its command-line
// variables and hands its recipes to a shell, never sees a path the current
// directory's name could put words into. Only the results the user asked
// for ("varazidu_mod.o", the kit) are copied out of it. Commands run with an
// argument vector, never through a shell.
#include "DriverManager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
constexpr char kPrivateTemplate[] = "/tmp/varazidu.XXXXXX";
// The make variable that names the kit's directory.
constexpr char kKitDirectoryWord[] = "PATH_SHIPPED=";
// What "make gendrv" leaves for the kit.
constexpr const char* kKitFiles[] = {"varazidu.o_shipped", "varazidu.o_shipped.cmd", "zorwrap.c",
                                     "zorfldrv.h",         "zorfldrvdefs.h",         "Makefile"};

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
// The driver takes no request of a 32-bit program on a 64-bit kernel, so
// there an unanswered version request says which program to use.
constexpr const char* kUnansweredVersionText =
    sizeof(void*) == 4 ? "Driver version request failed - on a 64-bit kernel please use MovraneLnx64."
                       : "Driver version request failed.";

constinit int mDriverHandle = -1;
constinit KivStatus mDriverError = KIV_SUCCESS;
constinit u8 mDriverLoaded = 0;
constinit u8 mDriverBuilt = 0;
// What this run put into the system, and so takes out again: a module
// loaded or a node made by someone else stays as it is.
constinit u8 mModuleInserted = 0;
constinit u8 mNodeMade = 0;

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

bool IsDirectory(const char* path) {
  struct stat info;
  return gHost->Stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Something under that name, a link that leads nowhere too.
bool NameTaken(const char* path) {
  char target[1];
  return PathExists(path) || gHost->ReadLink(path, target, sizeof target) >= 0;
}

// The private directory of one build or load.
[[nodiscard]] bool MakePrivateDirectory(PathBuffer* directory) {
  return FormatPath(directory, "%s", kPrivateTemplate) && gHost->MakeTempDirectory(directory->Text) == 0;
}

void RemovePrivateDirectory(const PathBuffer& directory) {
  const char* const argv[] = {kRm, "-rf", "--", directory.Text, nullptr};
  (void)gHost->RunCommand(argv);
}

// Through the descriptors, block by block, so source and copy may lie on
// different file systems.
[[nodiscard]] bool CopyContents(int from, int to) {
  u8 block[4096];
  long got = 0;
  while ((got = HostReadFull(from, block, sizeof block)) > 0) {
    if (!HostWriteFull(to, block, static_cast<u64>(got))) {
      return false;
    }
  }
  return got == 0;
}

[[nodiscard]] bool CopyToNewFile(int from, const char* to, u32 mode) {
  return WriteNewFile(to, mode, [from](int fd) { return CopyContents(from, fd); });
}

// A file the build left in the private directory, opened for copying.
int OpenBuildResult(const PathBuffer& directory, const char* name) {
  PathBuffer path;
  return JoinPath(&path, directory.Text, name) ? gHost->Open(path.Text, O_RDONLY | O_NOFOLLOW, 0) : -1;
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
    written = WriteNewFile(archive.Text, 0600, [&](int fd) { return HostWriteFull(fd, item, itemSize); });
    MemFree(item);
  } else if (kBuiltinDriverArchiveSize != 0) {
    written = WriteNewFile(archive.Text, 0600,
                           [](int fd) { return HostWriteFull(fd, kBuiltinDriverArchive, kBuiltinDriverArchiveSize); });
  } else {
    return false;
  }
  bool extracted = false;
  if (written) {
    const char* const argv[] = {kTar, "--no-same-owner", "-m", "-x",           "-z",
                                "-f", archive.Text,      "-C", directory.Text, nullptr};
    extracted = gHost->RunCommand(argv) == 0;
  }
  (void)gHost->Unlink(archive.Text);
  return extracted;
}

// Text make takes as it is: nothing it expands or splits, nothing a shell
// in its recipes would act on.
bool IsPlainMakeText(const char* text) {
  for (const char* c = text; *c != '\0'; c++) {
    const bool plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                       strchr("/._-+,:@=~", *c) != nullptr;
    if (!plain) {
      return false;
    }
  }
  return true;
}

// Words handed to make: NAME=value only, with a name of capitals, digits
// and underscores and a plain value.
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
  return IsPlainMakeText(equals + 1);
}

// The value of a word that names the kit's directory, else null.
const char* KitDirectoryValue(const char* word) {
  const size_t length = sizeof kKitDirectoryWord - 1;
  return strncmp(word, kKitDirectoryWord, length) == 0 ? word + length : nullptr;
}

bool IsDriverOption(const char* word) {
  return OptionEquals(word, "/makedrv", true) || OptionEquals(word, "/gendrv", true);
}

// Runs make in the private directory's source folder; everything it makes
// stays in the private directory. The build's own words come last, so no
// word from the command line moves its output, its error file or the kit.
// Every word after the option (from the third on) is a make word, a second
// driver option too, and is refused unless it is a NAME=value word; the
// kit's directory is taken by the program, not by make. -1 when the words
// cannot be accepted.
int RunMake(const PathBuffer& directory, ArgList* args, u8 generate) {
  PathBuffer source;
  PathBuffer output;
  PathBuffer errorLog;
  PathBuffer shipped;
  PathBuffer shippedObject;
  if (!JoinPath(&source, directory.Text, kSourceFolder) ||
      !FormatPath(&output, "OUTPUT=%s/%s", directory.Text, kModuleName) ||
      !FormatPath(&errorLog, "ERROR_LOG=%s/%s", directory.Text, kErrorFileName) ||
      !FormatPath(&shipped, "%s%s", kKitDirectoryWord, directory.Text) ||
      !FormatPath(&shippedObject, "OUTPUT_SHIPPED=%s/%s", directory.Text, kKitFiles[0])) {
    return -1;
  }
  for (const PathBuffer* own : {&source, &output, &errorLog, &shipped, &shippedObject}) {
    if (!IsPlainMakeText(own->Text)) {
      return -1;
    }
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
      if (KitDirectoryValue(word) != nullptr) {
        continue;
      }
      if (!IsMakeVariableWord(word) || count + 5 > kMakeWordLimit) {
        return -1;
      }
      argv[count++] = word;
    }
  }
  argv[count++] = output.Text;
  argv[count++] = errorLog.Text;
  argv[count++] = shipped.Text;
  argv[count++] = shippedObject.Text;
  argv[count] = nullptr;
  return gHost->RunCommand(argv);
}

// The build of the load: the module lands in the private directory.
[[nodiscard]] bool BuildDriver(const PathBuffer& directory) {
  PathBuffer module;
  return JoinPath(&module, directory.Text, kModuleName) && RunMake(directory, nullptr, 0) == 0 &&
         PathExists(module.Text);
}

// The built module becomes the prebuilt module of later runs, replaced as a
// whole (a later run finds the old module or the whole new one) under a
// staged name of its own (the private directory's suffix).
[[nodiscard]] bool PublishModule(const PathBuffer& directory, const char* work) {
  const int module = OpenBuildResult(directory, kModuleName);
  if (module < 0) {
    return false;
  }
  PathBuffer stagedName;
  PathBuffer staged;
  PathBuffer prebuilt;
  const char* suffix = strrchr(directory.Text, '.');
  const bool published =
      suffix != nullptr && FormatPath(&stagedName, ".%s%s", kPrebuiltName, suffix) &&
      JoinPath(&staged, work, stagedName.Text) && JoinPath(&prebuilt, work, kPrebuiltName) &&
      ReplaceFile(staged.Text, prebuilt.Text, 0644, [module](int fd) { return CopyContents(module, fd); });
  (void)gHost->Close(module);
  return published;
}

// The kit's directory: the one a PATH_SHIPPED= word after the option names
// (the last such word; relative to the current directory), else the
// current directory.
[[nodiscard]] bool FindKitDirectory(ArgList* args, const char* work, PathBuffer* kit) {
  const char* named = nullptr;
  for (u32 i = 2; args != nullptr && i < ListCount(args); i++) {
    const char* value = KitDirectoryValue((*ListGetAt(args, i))->Argv);
    named = value != nullptr ? value : named;
  }
  if (named == nullptr) {
    return FormatPath(kit, "%s", work);
  }
  if (*named == '\0') {
    return false;
  }
  return *named == '/' ? FormatPath(kit, "%s", named) : JoinPath(kit, work, named);
}

// The first kit file already in the kit's directory, in *existing; false
// when there is none.
bool FindExistingKitFile(const char* kit, PathBuffer* existing) {
  for (const char* name : kKitFiles) {
    if (JoinPath(existing, kit, name) && NameTaken(existing->Text)) {
      return true;
    }
  }
  existing->Text[0] = '\0';
  return false;
}

// Why no kit was generated, where the user can act on it: a kit file
// already in the kit's directory, or that directory refusing a kit file,
// with the system's reason. Empty paths when neither.
struct KitRefusal {
  PathBuffer Existing;
  PathBuffer Unwritable;
  int Reason;
};

// All of the kit or none of it: a file that fails to copy takes the ones
// copied before it away again. A kit file the directory refuses is noted in
// *refusal.
[[nodiscard]] bool CopyKit(const PathBuffer& directory, const char* kit, KitRefusal* refusal) {
  u32 copied = 0;
  for (const char* name : kKitFiles) {
    PathBuffer target;
    const int from = OpenBuildResult(directory, name);
    bool done = from >= 0 && JoinPath(&target, kit, name);
    if (done && !CopyToNewFile(from, target.Text, 0644)) {
      done = false;
      refusal->Reason = errno;
      // EEXIST: a file that appeared since the check before the build.
      const bool exists = refusal->Reason == EEXIST;
      (void)FormatPath(exists ? &refusal->Existing : &refusal->Unwritable, "%s", exists ? target.Text : kit);
    }
    if (from >= 0) {
      (void)gHost->Close(from);
    }
    if (!done) {
      break;
    }
    copied++;
  }
  if (copied == sizeof kKitFiles / sizeof kKitFiles[0]) {
    return true;
  }
  for (u32 i = 0; i < copied; i++) {
    PathBuffer target;
    if (JoinPath(&target, kit, kKitFiles[i])) {
      (void)gHost->Unlink(target.Text);
    }
  }
  return false;
}

// A prebuilt module is usable only when root alone can have written it: a
// regular file (not followed through a link) owned by root and writable by
// nobody else. The Secure Boot rule and the load both ask here, so a module
// the load would refuse never lets a run past that rule. On Usable, *fd is
// the checked file, open for reading: the load copies from it, so the file
// cannot be swapped between the check and the load.
enum class Prebuilt : u8 { Missing, Unusable, Usable };

Prebuilt OpenPrebuiltModule(int* fd) {
  PathBuffer prebuilt;
  if (!WorkPath(&prebuilt, kPrebuiltName)) {
    return Prebuilt::Unusable;
  }
  *fd = gHost->Open(prebuilt.Text, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (*fd < 0) {
    return errno == ENOENT ? Prebuilt::Missing : Prebuilt::Unusable;
  }
  struct stat info;
  if (gHost->FileStat(*fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return Prebuilt::Usable;
  }
  (void)gHost->Close(*fd);
  *fd = -1;
  return Prebuilt::Unusable;
}

bool IsWordEnd(char c) { return c == '\0' || c == '\n' || c == ' ' || c == '\t'; }

// The framed banner above the old-driver message. It is no usage screen:
// the pager's count stays as it was.
void PrintDriverBanner() {
  const u8 mark = MarkUsageLines();
  PrintBoxBorder();
  PrintCenteredBoxLine("ZOR Linux Utility Driver");
  PrintCenteredBoxLine("Driver version check");
  PrintCenteredBoxLine("");
  PrintBoxBorder();
  KeepUsageLineCount(mark, 0);
}

// KIV_SUCCESS, or KIV_ERR_LOAD_DRIVER for a driver older than the program
// needs or one that does not answer the version request (whose record then
// says nothing of its version).
KivStatus CheckDriverVersion() {
  ZORDRV_INFO info = {};
  info.InfoLength = sizeof info;
  const bool answered = gHost->Ioctl(mDriverHandle, CMD_GET_DRIVER_INFO, &info) == 0;
  if (answered && info.Major * 100 + info.Minor >= kMinimumDriverVersion) {
    return KIV_SUCCESS;
  }
  PrintDriverBanner();
  if (!answered) {
    gPrint(" Checking Driver version ...\n %s\n", kUnansweredVersionText);
    return KIV_ERR_LOAD_DRIVER;
  }
  gPrint(" Checking Driver version ...\n Old driver v%d.%02d found - please get version v%d.%02d or above.\n",
         static_cast<int>(info.Major), static_cast<int>(info.Minor), static_cast<int>(kMinimumDriverVersion / 100),
         static_cast<int>(kMinimumDriverVersion % 100));
  return KIV_ERR_LOAD_DRIVER;
}

// The prebuilt module, or else the one built from the archive, copied into
// the private directory and handed to insmod (whose verdict the driver's
// entry in /proc/devices gives). KIV_SUCCESS, KIV_ERR_MAKE_DRIVER or
// KIV_ERR_LOAD_DRIVER; *inserted tells whether insmod took the module.
KivStatus InsertModule(const PathBuffer& directory, bool* inserted) {
  PathBuffer module;
  if (!JoinPath(&module, directory.Text, kModuleName)) {
    return KIV_ERR_MAKE_DRIVER;
  }
  int fd = -1;
  const Prebuilt prebuilt = OpenPrebuiltModule(&fd);
  if (prebuilt == Prebuilt::Usable) {
    const bool copied = CopyToNewFile(fd, module.Text, 0600);
    (void)gHost->Close(fd);
    if (!copied) {
      return KIV_ERR_LOAD_DRIVER;
    }
  } else if (prebuilt == Prebuilt::Unusable) {
    return KIV_ERR_LOAD_DRIVER;
  } else if (!(UnpackDriverSource(directory) && BuildDriver(directory))) {
    return KIV_ERR_MAKE_DRIVER;
  }
  const char* const argv[] = {kInsmod, module.Text, nullptr};
  *inserted = gHost->RunCommand(argv) == 0;
  return KIV_SUCCESS;
}

// Takes out the module this run inserted and the node it made, and nothing
// else: another holder's node and module stay. The node removal's result,
// 0 when the run made none.
int RemoveOwnModuleAndNode() {
  if (mModuleInserted != 0) {
    const char* const argv[] = {kRmmod, kModuleName, nullptr};
    (void)gHost->RunCommand(argv);
    mModuleInserted = 0;
  }
  int removed = 0;
  if (mNodeMade != 0) {
    removed = gHost->Unlink(kDeviceNode);
    mNodeMade = 0;
  }
  return removed;
}

// The loaded driver's node, opened into the driver handle. A node of the
// driver someone else made (another program holding the driver, or a run
// that never ended) is used as it is; anything else at that name names no
// loaded driver, as a node left from an earlier load of another number, and
// is replaced by the run's own.
[[nodiscard]] bool OpenDriverNode(int major) {
  struct stat info;
  const bool theDriversNode = gHost->Stat(kDeviceNode, &info) == 0 && S_ISCHR(info.st_mode) &&
                              info.st_rdev == makedev(static_cast<unsigned>(major), 0);
  if (!theDriversNode) {
    (void)gHost->Unlink(kDeviceNode);
    if (gHost->MakeCharacterDevice(kDeviceNode, 0600, static_cast<u32>(major), 0) != 0) {
      return false;
    }
    mNodeMade = 1;
  }
  mDriverHandle = gHost->Open(kDeviceNode, O_RDWR, 0);
  return mDriverHandle >= 0;
}

// MakeDriver; when the kit would overwrite a file, that file's path is
// left in the refusal's Existing and nothing is built; when the kit's
// directory refuses a kit file, the directory and the system's reason are
// left in it.
KivStatus MakeDriverReporting(ArgList* args, u8 generate, KitRefusal* refusal) {
  refusal->Existing.Text[0] = '\0';
  refusal->Unwritable.Text[0] = '\0';
  refusal->Reason = 0;
  PathBuffer directory;
  PathBuffer work;
  PathBuffer kit;
  bool built = gHost->GetWorkDirectory(work.Text, sizeof work.Text) == 0;
  if (built && generate != 0) {
    // Checked before the build, which takes a while; the copy itself
    // overwrites nothing either, should a file appear meanwhile.
    built = FindKitDirectory(args, work.Text, &kit) && IsDirectory(kit.Text) &&
            !FindExistingKitFile(kit.Text, &refusal->Existing);
  }
  if (!built || !MakePrivateDirectory(&directory)) {
    return KIV_ERR_MAKE_DRIVER;
  }
  built = UnpackDriverSource(directory);
  if (built) {
    const int status = RunMake(directory, args, generate);
    PathBuffer errorLog;
    if (generate == 0) {
      built = status == 0 && PublishModule(directory, work.Text);
    } else {
      // The error file says whether the build could start.
      built = status == 0 && JoinPath(&errorLog, directory.Text, kErrorFileName) && !PathExists(errorLog.Text) &&
              CopyKit(directory, kit.Text, refusal);
    }
  }
  RemovePrivateDirectory(directory);
  return built ? KIV_SUCCESS : KIV_ERR_MAKE_DRIVER;
}

// "/MAKEDRV" and "/GENDRV" alike.
bool BuildOptionHook(ArgList* args, const char* option, const char* verb, u8 generate) {
  for (u32 i = 0; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    if (!OptionEquals(record->Argv, option, true)) {
      continue;
    }
    // Start-up holds no flash access yet: the banner's bracket has none to lose.
    (void)PrintNordaBanner();
    record->Consumed = 1;
    gPrint(" - Program initializing .. \n");
    gPrint(" - %s ZOR Linux driver .... ", verb);
    KitRefusal refusal;
    gStatus = MakeDriverReporting(args, generate, &refusal);
    if (gStatus == KIV_SUCCESS) {
      gPrint("ok\n");
      gPrint(" - Program ended normally.\n");
      mDriverBuilt = 1;
      return true;
    }
    gPrint("Failed.\n");
    if (refusal.Existing.Text[0] != '\0') {
      gPrint(" - \"%s\" already exists; no kit was generated.\n", refusal.Existing.Text);
    } else if (refusal.Unwritable.Text[0] != '\0') {
      gPrint(" - \"%s\": %s; no kit was generated.\n", refusal.Unwritable.Text, strerror(refusal.Reason));
    }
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

KivStatus LoadDriver() {
  PathBuffer directory;
  if (!MakePrivateDirectory(&directory)) {
    return KIV_ERR_MAKE_DRIVER;
  }
  bool inserted = false;
  const KivStatus status = InsertModule(directory, &inserted);
  // The kernel holds its own copy once the module is in.
  RemovePrivateDirectory(directory);
  if (status != KIV_SUCCESS) {
    return status;
  }
  // One that insmod refused (a module already loaded) is not ours.
  mModuleInserted = inserted ? 1 : 0;

  const int major = FindDriverMajor();
  // A module in the kernel without its device is of no use to anyone.
  if (major != 0 && OpenDriverNode(major)) {
    const KivStatus version = CheckDriverVersion();
    if (version != KIV_SUCCESS) {
      (void)UnloadDriver();  // nothing to report beyond the refusal itself
    }
    return version;
  }
  (void)RemoveOwnModuleAndNode();
  return KIV_ERR_LOAD_DRIVER;
}

int UnloadDriver() {
  if (mDriverHandle == -1) {
    return -1;
  }
  (void)gHost->Close(mDriverHandle);
  mDriverHandle = -1;
  return RemoveOwnModuleAndNode();
}

KivStatus MakeDriver(ArgList* args, u8 generate) {
  KitRefusal refusal;
  return MakeDriverReporting(args, generate, &refusal);
}

// The error file of a failed build lives in that build's private directory
// and goes with it, so an earlier failure never keeps a later run from
// loading the driver.
bool LoadDriverHook(ArgList*, u32 countSoFar) {
  if (countSoFar == 0) {
    mDriverError = LoadDriver();
  }
  mDriverLoaded = mDriverError == KIV_SUCCESS ? 1 : 0;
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
  if (!IsSecureBootEnabled()) {
    return;
  }
  int fd = -1;
  if (OpenPrebuiltModule(&fd) == Prebuilt::Usable) {
    (void)gHost->Close(fd);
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

KivStatus GetDriverError() { return mDriverError; }

void ResetDriverManagerState() {
  mDriverHandle = -1;
  mDriverError = KIV_SUCCESS;
  mDriverLoaded = 0;
  mDriverBuilt = 0;
  mModuleInserted = 0;
  mNodeMade = 0;
}
