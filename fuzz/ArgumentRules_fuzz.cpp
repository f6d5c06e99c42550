// The Linux argument rules on any command line, and the word parsers on every
// word of it: numbers, GUID texts, hexadecimal texts and the option-word
// comparisons.
//
// Input: a flag byte (bit 0 Tallow mode, bit 1 words ending in ".cap" name
// files), then the words, separated by newlines or zero bytes.
//
// The rules: a command line ends either accepted, with the typed words kept
// in their order (only words of the four default commands may be dropped)
// and the default words only ever appended, or refused as an unknown command
// with the list freed. The rules ignore case except in the "OAID" form, so
// the same words with their case swapped get the same verdict and list.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ArgList.h"
#include "FuzzSupport.h"
#include "KivString.h"
#include "OptionState.h"
#include "TallowMachine.h"
#include "UpdateFlow.h"

namespace {

constexpr u32 kMaxWords = 8;
constexpr char kProgramName[] = "MovraneLnx64";

bool mCapFilesExist = false;

// A Tallow platform, as the argument check's platform detection finds it:
// the machine builder's DSDT and KTNV data (KTFW 0, so the Tallow words are
// taken). Without the flag the machine has no ACPI tables.
bool mTallowPlatform = false;

TallowProfile FuzzTallowProfile() {
  TallowProfile profile;
  profile.KtfwValue = 0;
  return profile;
}

u32 TallowReadAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  static const Bytes dsdt = [] {
    const TallowProfile profile = FuzzTallowProfile();
    return BuildPlatformDsdt(&profile, {});
  }();
  constexpr u32 kDsdtSignature = 0x54445344;
  if (!mTallowPlatform || signature != kDsdtSignature) {
    return 0;
  }
  if (buffer != nullptr) {
    if (bufferSize < dsdt.size()) {
      return 0;
    }
    memcpy(buffer, dsdt.data(), dsdt.size());
  }
  return static_cast<u32>(dsdt.size());
}

void* TallowMapPhysicalMemory(u64 physical, u32 size) {
  static const Bytes data = BuildTallowNvsData(FuzzTallowProfile());
  static u8 page[0x1000];
  if (!mTallowPlatform || physical != FuzzTallowProfile().NvsAddress || size > sizeof page) {
    return nullptr;
  }
  memset(page, 0, sizeof page);
  memcpy(page, data.data(), data.size());
  return page;
}

int TallowUnmapPhysicalMemory(void*, u32) { return 0; }

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool BeginsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The fake file system: case-blind, so that a case swap keeps the verdict.
u8 FuzzFileKind(const char* path) {
  return mCapFilesExist && EndsWith(Lower(path), ".cap") ? FILE_KIND_REGULAR : FILE_KIND_MISSING;
}

// A heap copy of exactly the word and its terminator, so that a read past
// the terminator is seen.
struct ExactText {
  explicit ExactText(const std::string& text) : Text(static_cast<char*>(malloc(text.size() + 1))) {
    memcpy(Text, text.c_str(), text.size() + 1);
  }
  ~ExactText() { free(Text); }
  ExactText(const ExactText&) = delete;
  ExactText& operator=(const ExactText&) = delete;
  char* Text;
};

// ---------------------------------------------------------------------------
// The word parsers

bool AllOf(const std::string& word, int (*test)(int)) {
  for (const char c : word) {
    if (!test(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

void CheckNumberWords(const std::string& word) {
  const ExactText text(word);
  const bool hex = AllOf(word, isxdigit);

  u32 value = 0;
  Check(ParseNumber(text.Text, &value, 16) == hex);
  if (hex && word.size() <= 8) {
    Check(value == strtoul(word.c_str(), nullptr, 16));
  }
  if (AllOf(word, isdigit) && word.size() <= 9) {
    Check(ParseNumber(text.Text, &value, 10));
    Check(value == strtoul(word.c_str(), nullptr, 10));
  }

  // Read from the end: the last eight places count.
  const ExactText upper(word);
  const u32 fromEnd = HexTextValue(upper.Text);
  if (hex) {
    const std::string last = word.size() > 8 ? word.substr(word.size() - 8) : word;
    Check(fromEnd == (last.empty() ? 0 : strtoul(last.c_str(), nullptr, 16)));
  }
}

// A GUID text read and written back is the same text; a text that is not a
// GUID leaves the GUID untouched.
void CheckGuidWord(const std::string& word) {
  const ExactText text(word);
  EFI_GUID guid;
  memset(&guid, 0xA5, sizeof guid);
  EFI_GUID untouched;
  memset(&untouched, 0xA5, sizeof untouched);
  const KivStatus status = ParseGuidText(text.Text, &guid);
  const bool isGuid = word.size() == 32 && AllOf(word, isxdigit);
  Check((status == KIV_SUCCESS) == isGuid);
  if (!isGuid) {
    Check(status == KIV_ERR_UNKNOWN_COMMAND && memcmp(&guid, &untouched, sizeof guid) == 0);
    return;
  }
  char written[33];
  snprintf(written, sizeof written, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
           guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
           guid.Data4[7]);
  Check(Lower(word) == written);
}

// An option word as the comparisons see it: its first 64 characters, zero
// filled to 65, lower-cased when case is ignored.
std::string Compared(const std::string& word, bool ignoreCase) {
  std::string text = word.substr(0, kOptionCompareLength);
  text.resize(kOptionCompareLength + 1, '\0');
  return ignoreCase ? Lower(text) : text;
}

void CheckOptionWords(const std::string& a, const std::string& b, u32 n) {
  const ExactText textA(a);
  const ExactText textB(b);
  for (const bool ignoreCase : {false, true}) {
    const std::string comparedA = Compared(a, ignoreCase);
    const std::string comparedB = Compared(b, ignoreCase);
    Check(OptionEquals(textA.Text, textB.Text, ignoreCase) == (comparedA == comparedB));
    const size_t length = n < comparedA.size() ? n : comparedA.size();
    Check(OptionStartsWith(textA.Text, textB.Text, n, ignoreCase) ==
          (comparedA.compare(0, length, comparedB, 0, length) == 0));
  }
}

// ---------------------------------------------------------------------------
// The argument rules

struct Verdict {
  bool Accepted;
  int Status;
  u8 Quiet;
  std::vector<std::string> Words;  // the list after the check
  std::vector<u8> Origins;
  std::vector<bool> Typed;  // the record holds the typed word itself
};

struct CheckRun {
  std::vector<char*>* Argv;
};

void RunCheckArguments(void* context) {
  std::vector<char*>& argv = *static_cast<CheckRun*>(context)->Argv;
  BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  CheckArguments(&gArgList);
}

Verdict CheckWords(const OsServiceTable* services, const std::vector<std::string>& words, bool tallow) {
  std::vector<std::unique_ptr<ExactText>> texts;
  std::vector<char*> argv;
  texts.push_back(std::make_unique<ExactText>(kProgramName));
  for (const std::string& word : words) {
    texts.push_back(std::make_unique<ExactText>(word));
  }
  for (const auto& text : texts) {
    argv.push_back(text->Text);
  }

  StartFuzzRun(services);
  SetTallowMode(tallow ? 1 : 0);
  CheckRun run = {&argv};
  Verdict verdict = {};
  verdict.Accepted = RunUntilExit(RunCheckArguments, &run);
  verdict.Status = gStatus;
  verdict.Quiet = gQuietFlag;
  if (!verdict.Accepted) {
    Check(ListCount(&gArgList) == 0);  // the exit freed the list
  }
  for (u32 i = 0; i < ListCount(&gArgList); i++) {
    const ArgRecord* record = *ListGetAt(&gArgList, i);
    verdict.Words.push_back(record->Argv);
    verdict.Origins.push_back(record->Origin);
    bool typed = false;
    for (const char* word : argv) {
      typed = typed || record->Argv == word;
    }
    verdict.Typed.push_back(typed);
    Check(record->Consumed == 0);
  }
  EndFuzzRun();
  return verdict;
}

bool IsDefaultCommandWord(const std::string& word) {
  const std::string lower = Lower(word.substr(0, kOptionCompareLength));
  return BeginsWith(lower, "/p") || BeginsWith(lower, "/b") || BeginsWith(lower, "/capsule") ||
         BeginsWith(lower, "/qzul");
}

void CheckAccepted(const Verdict& verdict, const std::vector<std::string>& words, bool tallow) {
  Check(verdict.Status == KIV_SUCCESS);
  Check(!verdict.Words.empty() && verdict.Words[0] == kProgramName && verdict.Origins[0] == ARG_ORIGIN_COMMAND_LINE);
  // The typed words that remain, in their order; the dropped ones are words
  // of the default commands, at most one per command.
  size_t at = 1;
  size_t dropped = 0;
  for (const std::string& word : words) {
    if (at < verdict.Words.size() && verdict.Typed[at] && verdict.Words[at] == word) {
      at++;
      continue;
    }
    Check(IsDefaultCommandWord(word));
    dropped++;
  }
  Check(dropped <= 4);
  // Behind them nothing, or the default words, and those only when nothing
  // was dropped.
  const std::vector<std::string> defaults = tallow ? std::vector<std::string>{"/p", "/b", "/capsule"}
                                                   : std::vector<std::string>{"/p", "/b", "/capsule", "/qzul"};
  const size_t appended = verdict.Words.size() - at;
  Check(appended == 0 || (appended == defaults.size() && dropped == 0));
  for (size_t i = 0; i < appended; i++) {
    Check(verdict.Words[at + i] == defaults[i] && verdict.Origins[at + i] == ARG_ORIGIN_DEFAULT &&
          !verdict.Typed[at + i]);
  }
}

std::string SwapCase(std::string text) {
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(isupper(u) ? tolower(u) : toupper(u));
  }
  return text;
}

void CheckArgumentRules(const OsServiceTable* services, const std::vector<std::string>& words, bool tallow) {
  const Verdict verdict = CheckWords(services, words, tallow);
  if (verdict.Accepted) {
    CheckAccepted(verdict, words, tallow);
  } else {
    // Only a run without words ends with the bare usage screen.
    Check(verdict.Status == (words.empty() ? KIV_SUCCESS : KIV_ERR_UNKNOWN_COMMAND));
  }

  std::vector<std::string> swapped;
  for (const std::string& word : words) {
    if (Lower(word).find("oaid") != std::string::npos) {
      return;  // the one case-sensitive form
    }
    swapped.push_back(SwapCase(word));
  }
  const Verdict other = CheckWords(services, swapped, tallow);
  Check(other.Accepted == verdict.Accepted && other.Status == verdict.Status && other.Quiet == verdict.Quiet);
  Check(other.Words.size() == verdict.Words.size() && other.Origins == verdict.Origins);
  for (size_t i = 1; i < other.Words.size(); i++) {
    Check(Lower(other.Words[i]) == Lower(verdict.Words[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 flags = input.Byte();
  const bool tallow = (flags & 1) != 0;
  mCapFilesExist = (flags & 2) != 0;
  mTallowPlatform = tallow;

  std::vector<std::string> words;
  std::string word;
  const std::span<const u8> rest = input.Rest();
  for (size_t i = 0; i <= rest.size() && words.size() < kMaxWords; i++) {
    if (i == rest.size() || rest[i] == '\n' || rest[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(rest[i]));
    }
  }
  if (rest.empty()) {
    words.clear();
  }

  for (size_t i = 0; i < words.size(); i++) {
    CheckNumberWords(words[i]);
    CheckGuidWord(words[i]);
    CheckOptionWords(words[i], words[(i + 1) % words.size()], flags >> 2);
  }

  OsServiceTable services = FuzzOsServices();
  services.GetFileKind = FuzzFileKind;
  services.ReadAcpiTable = TallowReadAcpiTable;
  services.MapPhysicalMemory = TallowMapPhysicalMemory;
  services.UnmapPhysicalMemory = TallowUnmapPhysicalMemory;
  CheckArgumentRules(&services, words, tallow);
  InstallOsServices(nullptr);
  return 0;
}
