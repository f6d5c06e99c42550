// The Tallow image file: header, checksum, module table, packages, the
// platform's module order and skip lists, and the plain firmware image.
#include "TallowImage.h"

#include "ConsoleOutput.h"
#include "EmbeddedConfig.h"
#include "FlashIfc.h"
#include "GlobalItems.h"
#include "InitBiosInfo.h"
#include "KivString.h"
#include "OptionState.h"
#include "OsServices.h"
#include "RegionDescriptors.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "TallowOptions.h"

// The run's image state: parsed module rows, package index, header, image name and the plain
// firmware image. ResetTallowImageState clears all of it except the firmware image, which only
// FreeTallowImageState frees.
constinit TallowImageState gTallowImage = {};

namespace {

// The flow variable gives the platform's module order. The list GUID serves both the non-BIOS list
// and the skip list read in ApplyTallowSkipLists.
constexpr EFI_GUID kTallowFlowGuid = {0x51493A47, 0x48A1, 0x4874, {0xB9, 0x66, 0x0C, 0xCD, 0x12, 0x3B, 0x18, 0xA8}};
constexpr EFI_GUID kTallowListGuid = {0xFC3C0874, 0x04F8, 0x49B3, {0xBB, 0xDF, 0xF1, 0x83, 0xF7, 0xA2, 0xE4, 0xBF}};
constexpr char kTallowFlowVariable[] = "ZORTallowFlashFlow";
constexpr char kTallowNonBiosVariable[] = "ZORTallowNonBiosArea";
constexpr char kTallowSkipVariable[] = "ZorTallowFVSkipList";

// The module table's text starts right after the 16-byte header and runs to TableEnd.
constexpr u32 kTableStart = sizeof(TallowImageHeader);

// A decimal token as the table writes its numbers: an optional sign, then
// digits up to the first other character. False for a number that does not
// fit its field (largest), a negative one among them: wrapped, a count
// would cover fewer packages than the file holds.
bool TokenNumber(const char* token, u32 largest, u32* value) {
  // Trace: "+12" gives 12 and "-0" gives 0. With largest 0xFF, "300" fails once the running number
  // reaches 300. "12x" gives 12, and a token with no digits gives 0 and succeeds.
  bool negative = false;
  if (*token == '-' || *token == '+') {
    negative = *token == '-';
    token++;
  }
  u64 number = 0;
  for (; *token >= '0' && *token <= '9'; token++) {
    number = number * 10 + static_cast<u32>(*token - '0');
    // Checking after every digit keeps number at most largest before the next multiply, so the u64
    // cannot overflow however many digits follow.
    if (number > largest) {
      return false;
    }
  }
  if (negative && number != 0) {
    return false;
  }
  *value = static_cast<u32>(number);
  return true;
}

// The table's text: its bytes from the header to TableEnd. False for a NUL
// among them: text a reader would end there could hide module lines whose
// packages the file still holds.
bool TableText(ByteReader file, u32 tableEnd, ByteReader* text) {
  // Fails for a TableEnd below the header's 16 bytes and for a table range the file does not hold.
  u64 end = 0;
  const u8 nul = 0;
  return tableEnd >= kTableStart && file.Sub(kTableStart, tableEnd - kTableStart, text) &&
         !text->Find(0, &nul, 1, &end);
}

// Calls take(line, length) for every module line: the non-empty lines after
// the first non-empty one (the title), of at least 2 characters. Stops at
// the first take that answers false, and answers false then.
template <typename Take>
bool ForEachModuleLine(ByteReader text, Take take) {
  // Lines end only at '\n', so a '\r' stays in the line. The module-table parser walks the same
  // text twice, once to count and once to fill, so both passes must see the same lines. Trace
  // "T\n\n0 A 1 ;x\nZ": "T" is the title, the empty line and the one-character "Z" are skipped,
  // and only "0 A 1 ;x" reaches take.
  const char* chars = reinterpret_cast<const char*>(text.Data());
  const u64 size = text.Size();
  bool titleSeen = false;
  u64 start = 0;
  while (start < size) {
    u64 end = start;
    while (end < size && chars[end] != '\n') {
      end++;
    }
    const u64 length = end - start;
    if (length != 0) {
      if (!titleSeen) {
        titleSeen = true;
      } else if (length >= 2) {
        // A line longer than kTallowLineMax fails the whole walk rather than being cut, since the
        // row parser's token buffer holds no more.
        if (length > kTallowLineMax || !take(chars + start, static_cast<u32>(length))) {
          return false;
        }
      }
    }
    // This steps past the newline. When the last line has none, end equals size and the loop ends.
    start = end + 1;
  }
  return true;
}

const TallowModuleRow* RowsEnd(const TallowModuleRow* rows, u32 rowCount) { return rows + rowCount; }

// The first place of name in text; false when it is not there or name is
// empty (a row without a name is named by no list).
bool FindName(const char* text, u32 textLength, const char* name, u32* found) {
  // The match compares bytes exactly, so case matters. A name also matches inside a longer word:
  // "EC" is found in "ECX".
  const u32 nameLength = StrLen(name);
  if (nameLength == 0 || nameLength > textLength) {
    return false;
  }
  for (u32 at = 0; at + nameLength <= textLength; at++) {
    if (MemEqual(text + at, name, nameLength)) {
      *found = at;
      return true;
    }
  }
  return false;
}

// A UCS-2 variable's text, MemAlloc'd; null when it cannot be read.
char* ReadVariableText(const char* name, const EFI_GUID& guid) {
  u8* data = nullptr;
  u32 size = 0;
  if (gOsServices->ReadEfiVariable(name, &guid, &data, &size) != KIV_SUCCESS || data == nullptr) {
    return nullptr;
  }
  // Each UCS-2 unit yields one character, plus a terminator. A 10-byte variable gives 5 characters
  // in a 6-byte buffer.
  const u32 textSize = size / 2 + 1;
  char* text = static_cast<char*>(MemAlloc(textSize));
  if (text != nullptr) {
    TallowVariableText(data, size, text, textSize);
  }
  MemFree(data);
  return text;
}

void FreeRows() {
  FreeAndForget(&gTallowImage.Rows);
  gTallowImage.RowCount = 0;
}

// The platform firmware's bytes in the run's image: the regions of its
// type 1 rows, whatever their order and whether present or not.
u64 FirmwareRowsSize() {
  // The sum is kept in 64 bits so that several u32 region sizes cannot wrap before the comparison
  // with gRomSize.
  u64 size = 0;
  for (u32 r = 0; r < gTallowImage.RowCount; r++) {
    if (gTallowImage.Rows[r].Type == TALLOW_MODULE_FIRMWARE) {
      size += gTallowImage.Rows[r].RegionSize;
    }
  }
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure steps

bool ReadTallowImageHeader(ByteReader file, TallowImageHeader* header) {
  // Reading into a copy leaves header untouched when the file is shorter than 16 bytes. Once read,
  // the header is handed back even when the signature or TableEnd check then fails.
  TallowImageHeader copy;
  if (!file.Read(0, &copy)) {
    return false;
  }
  *header = copy;
  return MemEqual(copy.Signature, kTallowImageSignature, kTallowSignatureCompared) && copy.TableEnd != 0;
}

bool CheckTallowTable(ByteReader file, const TallowImageHeader& header) {
  ByteReader table;
  // The sum wraps in 32 bits. Table bytes 0x41, 0x42 must give a Checksum of kTallowChecksumBase +
  // 0x83.
  if (header.TableEnd < kTableStart || !file.Sub(kTableStart, header.TableEnd - kTableStart, &table)) {
    return false;
  }
  u32 sum = kTallowChecksumBase;
  for (u64 at = 0; at < table.Size(); at++) {
    sum += table.Data()[at];
  }
  return sum == header.Checksum;
}

// Fields are separated by spaces. Only a space ends a token, so the third field needs a space
// before ';'. Trace "1 BIOS 2 ;Flash BIOS": Type 1, Name "BIOS", Count 2, Description "Flash
// BIOS". Tokens past the third are counted and ignored, and fields the line lacks keep the
// caller's zeroes.
bool ParseTallowModuleLine(const char* line, u32 length, TallowModuleRow* row) {
  if (length > kTallowLineMax) {
    return false;
  }
  // A line of at most 254 characters gives a token of at most 254 characters plus its terminator.
  char token[kTallowLineMax + 1];
  u32 tokenLength = 0;
  u32 taken = 0;
  for (u32 at = 0; at < length; at++) {
    const char c = line[at];
    if (c == ' ') {
      if (tokenLength == 0) {
        continue;
      }
      token[tokenLength] = '\0';
      u32 number = 0;
      if (taken == 0) {
        if (!TokenNumber(token, 0xFF, &number)) {
          return false;
        }
        row->Type = static_cast<u8>(number);
      } else if (taken == 1) {
        // A name needs room for its terminator in the 32-byte field, so at most 31 characters.
        if (tokenLength >= kTallowNameSize) {
          return false;
        }
        MemCopy(row->Name, token, tokenLength + 1);
        StrToUpper(row->Name);
      } else if (taken == 2) {
        if (!TokenNumber(token, 0xFFFF, &number)) {
          return false;
        }
        row->Count = static_cast<u16>(number);
      }
      taken++;
      tokenLength = 0;
    } else if (c == ';') {
      // The description runs to the line's end; reading goes on, so a later
      // ";" starts it afresh.
      tokenLength = 0;
      u32 end = length;
      if (end > at + 1 && line[end - 1] == '\r') {
        end--;
      }
      // With the line at most 254 characters, the description is at most 253, which fits
      // Description's 255 bytes with its NUL.
      const u32 size = end - (at + 1);
      MemCopy(row->Description, line + at + 1, size);
      row->Description[size] = '\0';
    } else {
      token[tokenLength++] = c;
    }
  }
  return true;
}

bool ParseTallowModuleTable(ByteReader file, u32 tableEnd, TallowModuleRow** rows, u32* rowCount) {
  ByteReader text;
  if (!TableText(file, tableEnd, &text)) {
    return false;
  }
  u64 count = 0;
  if (!ForEachModuleLine(text, [&count](const char*, u32) {
        count++;
        return true;
      })) {
    return false;
  }
  // A table with no module line is refused. The bound keeps the allocation size within MemAlloc's
  // u32.
  if (count == 0 || count * sizeof(TallowModuleRow) > 0xFFFFFFFFu) {
    return false;
  }
  TallowModuleRow* parsed = static_cast<TallowModuleRow*>(MemAlloc(static_cast<u32>(count * sizeof(TallowModuleRow))));
  if (parsed == nullptr) {
    return false;
  }
  u32 index = 0;
  u64 total = 0;
  const bool good = ForEachModuleLine(text, [&](const char* line, u32 length) {
    TallowModuleRow* row = &parsed[index++];
    MemSet(row, 0, sizeof *row);
    // total is the sum of the earlier rows' counts and must still fit FirstPackage's u16. Counts 3
    // and 5 give FirstPackage 0 and 3, and total reaches 8.
    if (!ParseTallowModuleLine(line, length, row) || total > 0xFFFF) {
      return false;
    }
    row->FirstPackage = static_cast<u16>(total);
    total += row->Count;
    row->Selected = 0;
    // Each row starts unselected and present. The option words and the platform lists change this
    // later.
    row->Present = 1;
    return true;
  });
  if (!good) {
    MemFree(parsed);
    return false;
  }
  *rows = parsed;
  *rowCount = static_cast<u32>(count);
  return true;
}

// Packages lie back to back from tableEnd. With null entries, only the layout is checked. Trace:
// script 100 and data 4096 give a body of 48+100+4096 = 4244 and a total of 4768, so the next
// package starts 4768 bytes on.
bool WalkTallowPackages(ByteReader file, u32 tableEnd, u32 total, TallowPackageEntry* entries) {
  u64 offset = tableEnd;
  for (u32 k = 0; k < total; k++) {
    u16 lead = 0;
    u32 scriptSize = 0;
    u32 dataSize = 0;
    if (!file.ReadU16(offset, &lead) || !IsTallowPackageLead(lead) ||
        !file.ReadU32(offset + kTallowPackageScriptSizeOffset, &scriptSize) ||
        !file.ReadU32(offset + kTallowPackageDataSizeOffset, &dataSize)) {
      return false;
    }
    // The sum is done in 64 bits so that file-given sizes near 4 GiB cannot wrap past the Contains
    // check.
    const u64 bodySize = u64{kTallowPackageHeaderSize} + scriptSize + dataSize;
    const u64 totalSize = bodySize + kTallowPackageCertificateSize;
    if (!file.Contains(offset, totalSize)) {
      return false;
    }
    if (entries != nullptr) {
      entries[k] = {};
      entries[k].Offset = static_cast<u32>(offset);
      entries[k].TotalSize = static_cast<u32>(totalSize);
      entries[k].BodyOffset = static_cast<u32>(offset);
      entries[k].BodySize = static_cast<u32>(bodySize);
      entries[k].CertificateOffset = static_cast<u32>(offset + bodySize);
      entries[k].CertificateSize = kTallowPackageCertificateSize;
    }
    offset += totalSize;
  }
  // Bytes behind the last package would be packages the table does not
  // count: the table and its checksum are not signed, so they are a cut or
  // edited file, never something to leave out silently.
  return offset == file.Size();
}

// Gives 0 when the size field cannot be read, which adds nothing to the callers' sums.
u32 TallowPackageDataSize(ByteReader file, const TallowPackageEntry& entry) {
  u32 dataSize = 0;
  return file.ReadU32(u64{entry.Offset} + kTallowPackageDataSizeOffset, &dataSize) ? dataSize : 0;
}

// Type 1 regions are laid back to back in the plain firmware image, sized by their packages' data.
// Trace: a type 1 row with data 0x1000 and 0x2000, then a type 2 row, then a type 1 row with 0x800
// gives regions 0..0x3000 and 0x3000..0x3800. The type 2 row gets 0/0. entries must cover every
// row's FirstPackage + Count.
bool MapTallowRowRegions(ByteReader file, const TallowPackageEntry* entries, TallowModuleRow* rows, u32 rowCount) {
  u64 running = 0;
  for (TallowModuleRow* row = rows; row != rows + rowCount; row++) {
    row->RegionStart = 0;
    row->RegionSize = 0;
    if (row->Type != TALLOW_MODULE_FIRMWARE) {
      continue;
    }
    u64 size = 0;
    for (u32 j = 0; j < row->Count; j++) {
      size += TallowPackageDataSize(file, entries[row->FirstPackage + j]);
    }
    if (running + size > 0xFFFFFFFFu) {
      return false;
    }
    row->RegionStart = static_cast<u32>(running);
    row->RegionSize = static_cast<u32>(size);
    running += size;
  }
  return true;
}

// Each block is matched to the first type 1 row, from next on, whose region wholly contains it.
// After a match, later blocks are only tried against later rows, so a row keeps the type of the
// first block matched to it. A block that lies in no row changes nothing.
void AssignTallowRowWords(const BlockInfo* blocks, u32 blockCount, TallowModuleRow* rows, u32 rowCount) {
  u32 next = 0;
  for (u32 b = 0; b < blockCount; b++) {
    const BlockInfo block = blocks[b];
    for (u32 r = next; r < rowCount; r++) {
      TallowModuleRow& row = rows[r];
      if (row.Type == TALLOW_MODULE_FIRMWARE && row.RegionStart <= block.StAddr &&
          u64{block.StAddr} + block.BlockSize <= u64{row.RegionStart} + row.RegionSize) {
        row.BlockType = block.Type;
        next = r + 1;
        break;
      }
    }
  }
  // Rows other than type 1 are selected by their own name. Type 1 rows are selected by their block
  // type. A type 1 row that no block matched keeps BlockType 0 from parsing and so gets "/B".
  // Block types not listed leave the word empty.
  for (TallowModuleRow* row = rows; row != rows + rowCount; row++) {
    const char* word = "";
    if (row->Type != TALLOW_MODULE_FIRMWARE) {
      word = row->Name;
    } else {
      switch (row->BlockType) {
        case 0:
        case 4:
          word = "/B";
          break;
        case 1:
        case 5:
          word = "/P";
          break;
        case 2:
        case 6:
          word = "/N";
          break;
        case 0x80:
          word = "/K";
          break;
        case 0x4A:
          word = "/OA";
          break;
        default:
          break;
      }
    }
    // Names are at most 31 characters, so the zeroed 32-byte field always keeps a terminator.
    MemSet(row->OptionWord, 0, sizeof row->OptionWord);
    MemCopy(row->OptionWord, word, StrLen(word));
  }
}

// flow[i] is the new position of row i, one byte per row, and must be a permutation. flow {2,0,1}
// puts row 0 last, row 1 first and row 2 second. FirstPackage moves with its row, so packages are
// still found after the reorder.
bool ReorderTallowRows(const u8* flow, u32 flowSize, TallowModuleRow* rows, u32 rowCount) {
  if (flow == nullptr || flowSize != rowCount || rowCount == 0) {
    return false;
  }
  // One distinct position per row: a position below the count, never twice.
  u8 taken[256] = {};
  for (u32 i = 0; i < flowSize; i++) {
    if (flow[i] >= rowCount || taken[flow[i]] != 0) {
      return false;
    }
    taken[flow[i]] = 1;
  }
  TallowModuleRow* ordered = static_cast<TallowModuleRow*>(MemAlloc(rowCount * u32{sizeof(TallowModuleRow)}));
  if (ordered == nullptr) {
    return false;
  }
  for (u32 i = 0; i < rowCount; i++) {
    ordered[flow[i]] = rows[i];
  }
  MemCopy(rows, ordered, rowCount * u32{sizeof(TallowModuleRow)});
  MemFree(ordered);
  return true;
}

// Each UCS-2 unit's low byte is taken, up to the first unit whose low byte is 0. Text beyond
// textSize - 1 characters is dropped, but always terminated.
void TallowVariableText(const u8* data, u32 size, char* text, u32 textSize) {
  if (textSize == 0) {
    return;
  }
  u32 length = 0;
  for (u32 i = 0; i < size / 2 && data[2 * i] != 0; i++) {
    if (length + 1 < textSize) {
      text[length++] = static_cast<char>(data[2 * i]);
    }
  }
  text[length] = '\0';
}

// The character one past a row's name is its flag; any one character may separate them. "EC:0"
// deselects and hides the EC row, and any other flag leaves the row as it was. A row the text does
// not name is set present again, whatever an earlier step left. This text is not upper-cased
// before the match.
void ApplyTallowNonBiosText(const char* text, TallowModuleRow* rows, u32 rowCount) {
  const u32 textLength = StrLen(text);
  for (TallowModuleRow* row = rows; row != rows + rowCount; row++) {
    u32 at = 0;
    if (!FindName(text, textLength, row->Name, &at)) {
      row->Present = 1;
      continue;
    }
    // The name, one separator, then the flag.
    const u64 flag = u64{at} + StrLen(row->Name) + 1;
    if (flag < textLength && text[flag] == '0') {
      row->Selected = 0;
      row->Present = 0;
    }
  }
}

// Any row whose name appears in the upper-cased text is hidden. Its Selected mark is left as it
// was.
void ApplyTallowSkipText(const char* text, TallowModuleRow* rows, u32 rowCount) {
  const u32 textLength = StrLen(text);
  for (TallowModuleRow* row = rows; row != rows + rowCount; row++) {
    u32 at = 0;
    if (FindName(text, textLength, row->Name, &at)) {
      row->Present = 0;
    }
  }
}

// rows must come in file order here. The first packages, up to the first optional row, are exactly
// those rows' packages, whatever their types. Only each package's data part is copied, back to
// back. Trace: counts 2 and 1 then a type 9 row take packages 0..2.
u8* ConcatTallowFirmwareData(ByteReader file, const TallowPackageEntry* entries, const TallowModuleRow* rows,
                             u32 rowCount, u32* size) {
  u32 packages = 0;
  for (const TallowModuleRow* row = rows; row != RowsEnd(rows, rowCount); row++) {
    if (row->Type == TALLOW_MODULE_FIRMWARE_OPTIONAL) {
      break;
    }
    packages += row->Count;
  }
  // The walk kept every package inside the file, so the sum fits.
  u64 total = 0;
  for (u32 k = 0; k < packages; k++) {
    total += TallowPackageDataSize(file, entries[k]);
  }
  // No data at all, or more than a u32 can size, gives no image.
  if (total == 0 || total > 0xFFFFFFFFu) {
    return nullptr;
  }
  u8* image = static_cast<u8*>(MemAllocUncleared(static_cast<u32>(total)));
  if (image == nullptr) {
    return nullptr;
  }
  u32 at = 0;
  for (u32 k = 0; k < packages; k++) {
    u32 scriptSize = 0;
    const u32 dataSize = TallowPackageDataSize(file, entries[k]);
    if (!file.ReadU32(u64{entries[k].Offset} + kTallowPackageScriptSizeOffset, &scriptSize) ||
        !file.ReadBytes(u64{entries[k].Offset} + kTallowPackageHeaderSize + scriptSize, image + at, dataSize)) {
      MemFree(image);
      return nullptr;
    }
    at += dataSize;
  }
  *size = static_cast<u32>(total);
  return image;
}

// ---------------------------------------------------------------------------
// The run's image

void ResetTallowImageState() {
  FreeRows();
  FreeAndForget(&gTallowImage.Packages);
  gTallowImage.PackageCount = 0;
  gTallowImage.Header = {};
  gTallowImage.ImageName = nullptr;
}

void FreeTallowImageState() {
  ResetTallowImageState();
  FreeAndForget(&gTallowImage.FirmwareImage);
  gTallowImage.FirmwareImageSize = 0;
}

bool LoadTallowFile(ByteReader* file) {
  const char* name = gTallowImage.ImageName;
  u8* data = nullptr;
  u32 size = 0;
  // The embedded image is used when the name marks it. Otherwise the named file is read on every
  // call.
  if (IsEmbeddedRomName(name)) {
    GetEmbeddedRomImage(&data, &size);
  } else if (name == nullptr || LoadRomSizedFile(name, &data, &size) != KIV_SUCCESS) {
    // A file larger than a whole flash is no update of this machine: it is
    // refused by its length, unread.
    return false;
  }
  if (data == nullptr) {
    return false;
  }
  *file = ByteReader(data, size);
  return true;
}

// ReadTallowImageHeader refuses a TableEnd of 0, so a result of 0 only ever means failure.
u32 CheckTallowImageHeader(TallowImageHeader* header) {
  ByteReader file;
  if (!LoadTallowFile(&file) || !ReadTallowImageHeader(file, header)) {
    return 0;
  }
  return header->TableEnd;
}

// The caller's tableEnd replaces the header's for the checksum. The total equals the sum of all
// counts, because the last row's FirstPackage is the running sum. Earlier rows are replaced only
// once the checksum, parse and package walk all succeed. The regions, option words and option
// table are then rebuilt.
u32 LoadTallowModuleTable(u32 tableEnd) {
  ByteReader file;
  TallowImageHeader header;
  if (!LoadTallowFile(&file) || !file.Read(0, &header)) {
    return 0;
  }
  header.TableEnd = tableEnd;
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  if (!CheckTallowTable(file, header) || !ParseTallowModuleTable(file, tableEnd, &rows, &rowCount)) {
    return 0;
  }
  const TallowModuleRow& last = rows[rowCount - 1];
  const u32 total = u32{last.FirstPackage} + last.Count;
  if (total == 0 || !WalkTallowPackages(file, tableEnd, total, nullptr)) {
    MemFree(rows);
    return 0;
  }
  FreeRows();
  gTallowImage.Rows = rows;
  gTallowImage.RowCount = rowCount;
  MapTallowModuleRegions(tableEnd, total);
  return total;
}

void IndexTallowPackages(u32 tableEnd, u32 total) {
  ByteReader file;
  // The old index goes first, so a failure leaves PackageCount 0. The flash loop then stops at its
  // first package.
  FreeAndForget(&gTallowImage.Packages);
  gTallowImage.PackageCount = 0;
  if (total == 0 || !LoadTallowFile(&file)) {
    return;
  }
  auto* entries = static_cast<TallowPackageEntry*>(MemAlloc(total * u32{sizeof(TallowPackageEntry)}));
  if (entries == nullptr) {
    return;
  }
  if (!WalkTallowPackages(file, tableEnd, total, entries)) {
    MemFree(entries);
    return;
  }
  gTallowImage.Packages = entries;
  gTallowImage.PackageCount = total;
}

void MapTallowModuleRegions(u32 tableEnd, u32 total) {
  ByteReader file;
  auto* entries = static_cast<TallowPackageEntry*>(MemAlloc(total * u32{sizeof(TallowPackageEntry)}));
  // Regions are cleared only when the walk succeeds and the mapping overflows. If allocation,
  // loading or the walk fails, the rows keep their earlier regions. The option words and option
  // table are rebuilt on every path.
  if (entries != nullptr && LoadTallowFile(&file) && WalkTallowPackages(file, tableEnd, total, entries) &&
      !MapTallowRowRegions(file, entries, gTallowImage.Rows, gTallowImage.RowCount)) {
    // Regions past 4 GiB cannot come from a file the hub holds.
    for (TallowModuleRow* row = gTallowImage.Rows; row != gTallowImage.Rows + gTallowImage.RowCount; row++) {
      row->RegionStart = 0;
      row->RegionSize = 0;
    }
  }
  MemFree(entries);
  AssignTallowOptionWords();
  BuildTallowOptionTable();
}

void AssignTallowOptionWords() {
  AssignTallowRowWords(BlockTableRows(), BlockTableRowCount(), gTallowImage.Rows, gTallowImage.RowCount);
}

// Gives 1 when the platform's order was applied. Without a valid order, every optional (type 9)
// row is hidden, and the result is 0.
u8 ApplyTallowFlashFlow() {
  u8* flow = nullptr;
  u32 size = 0;
  const bool read = gOsServices->ReadEfiVariable(kTallowFlowVariable, &kTallowFlowGuid, &flow, &size) == KIV_SUCCESS;
  const bool applied = read && ReorderTallowRows(flow, size, gTallowImage.Rows, gTallowImage.RowCount);
  // The variable's buffer exists only after a successful read.
  if (read) {
    MemFree(flow);
  }
  if (applied) {
    return 1;
  }
  for (TallowModuleRow* row = gTallowImage.Rows; row != gTallowImage.Rows + gTallowImage.RowCount; row++) {
    if (row->Type == TALLOW_MODULE_FIRMWARE_OPTIONAL) {
      row->Present = 0;
    }
  }
  return 0;
}

// The non-BIOS list goes first, then the skip list, upper-cased so that it meets the upper-case
// row names. A missing variable just skips its list, so the result is always 1.
u8 ApplyTallowSkipLists() {
  char* text = ReadVariableText(kTallowNonBiosVariable, kTallowListGuid);
  if (text != nullptr) {
    ApplyTallowNonBiosText(text, gTallowImage.Rows, gTallowImage.RowCount);
    MemFree(text);
  }
  text = ReadVariableText(kTallowSkipVariable, kTallowListGuid);
  if (text == nullptr) {
    return 1;
  }
  StrToUpper(text);
  ApplyTallowSkipText(text, gTallowImage.Rows, gTallowImage.RowCount);
  MemFree(text);
  return 1;
}

// The file is parsed afresh rather than taken from gTallowImage.Rows, so the plain image follows
// file order whatever reorder or platform lists did to the run's rows. The old image is freed
// first, so a failure leaves none.
void BuildTallowFirmwareImage() {
  FreeAndForget(&gTallowImage.FirmwareImage);
  gTallowImage.FirmwareImageSize = 0;
  ByteReader file;
  TallowImageHeader header;
  if (!LoadTallowFile(&file) || !ReadTallowImageHeader(file, &header) || !CheckTallowTable(file, header)) {
    return;
  }
  TallowModuleRow* rows = nullptr;
  u32 rowCount = 0;
  if (!ParseTallowModuleTable(file, header.TableEnd, &rows, &rowCount)) {
    return;
  }
  const u32 total = u32{rows[rowCount - 1].FirstPackage} + rows[rowCount - 1].Count;
  auto* entries = static_cast<TallowPackageEntry*>(MemAlloc(total * u32{sizeof(TallowPackageEntry)} + 1));
  u32 size = 0;
  u8* image = nullptr;
  if (entries != nullptr && WalkTallowPackages(file, header.TableEnd, total, entries)) {
    image = ConcatTallowFirmwareData(file, entries, rows, rowCount, &size);
  }
  MemFree(entries);
  MemFree(rows);
  if (image != nullptr) {
    gTallowImage.FirmwareImage = image;
    gTallowImage.FirmwareImageSize = size;
  }
}

// The checks run in order: BIOS report, EC block state unless Jbc is selected, ROM layout, region
// needs, the system ROM read, then the password. For a Tallow image (tableEnd nonzero), the plain
// firmware image then becomes the ROM file data. The working image's size against gRomSize decides
// the further checks and the relation passed to the region callbacks.
KivStatus LoadAndVerifyRomFile(const char* name, u32 tableEnd) {
  if (CheckRomFileArgument(name) != 0) {
    SetRomFileName(name);
  }
  i16 relation = kRomSizeNotCompared;
  RegionNeeds needs = {};
  if (const KivStatus status = CheckBiosReport(); status != KIV_SUCCESS) {
    return status;
  }
  if (IsJbcSelected() == 0) {
    if (const KivStatus status = CheckEcBlockState(); status != KIV_SUCCESS) {
      return status;
    }
  }
  if (const KivStatus status = BuildSystemRomLayout(); status != KIV_SUCCESS) {
    return status;
  }
  CollectRegionNeeds(&needs);
  // The system ROM is also read when an image check is needed or the layout has no Oa block.
  if (needs.NeedImageCheck != 0 || HasOaBlock() == 0) {
    needs.NeedSystemRom = 1;
  }
  if (needs.NeedSystemRom != 0) {
    if (const KivStatus status = ReadSystemRomForCheck(); status != KIV_SUCCESS) {
      return status;
    }
  }
  if (needs.NeedPassword != 0) {
    if (const KivStatus status = AskBiosPassword(); status != KIV_SUCCESS) {
      return status;
    }
  }
  // Without a name (an option word in the file's place) no ROM file is
  // loaded: the plain mode's checks do not fail for a file nobody named.
  KivStatus status = name != nullptr ? LoadRomFile() : KIV_SUCCESS;
  if (needs.NeedRomFile != 0 && status != KIV_SUCCESS) {
    return status;
  }
  if (tableEnd != 0) {
    // The firmware writes each package where it says, so platform firmware
    // larger than the flash cannot all lie inside it: the image is for
    // another machine and is refused here, before anything is handed over.
    // Smaller firmware is an update of some modules only, and goes on.
    if (FirmwareRowsSize() > gRomSize) {
      return KIV_ERR_ROM_SIZE_MISMATCH;
    }
    BuildTallowFirmwareImage();
    SetRomFileData(gTallowImage.FirmwareImage);
    SetRomFileSize(gTallowImage.FirmwareImageSize);
  }
  SetWorkingImage(GetRomFileData(), GetRomFileSize());
  const u32 size = GetWorkingImageSize();
  if (size == 0) {
    // An empty working image is a size mismatch only when a ROM file was required and its load
    // succeeded. Otherwise the load's own status is returned, which is success when no file was
    // named.
    return needs.NeedRomFile != 0 && status == KIV_SUCCESS ? KIV_ERR_ROM_SIZE_MISMATCH : status;
  }
  // Trace with a 16 MiB gRomSize: a 16 MiB image turns on the image, FFS and ROM ID checks. A 32
  // MiB image turns on the Qz split and the image check. An 8 MiB image adds neither.
  if (size == gRomSize) {
    needs.NeedImageCheck = 1;
    needs.NeedFfsCheck = 1;
    needs.NeedRomIdCheck = 1;
  } else if (size > gRomSize) {
    needs.NeedQzSplit = 1;
    needs.NeedImageCheck = 1;
  }
  if (needs.NeedQzSplit != 0 && LoadQzRegionInfo() != 0) {
    status = SplitRomImage();
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  (void)DetectSecureImage();
  if (IsRomFileLoaded() != 0) {
    // The relation is -1, 0 or 1 only when a ROM file is loaded. Otherwise it stays
    // kRomSizeNotCompared.
    relation = size == gRomSize ? 0 : size < gRomSize ? -1 : 1;
  }
  status = RunRegionRomIdCallbacks(relation);
  // The prepare callbacks are skipped when runtime flashing is unavailable, which platform mode
  // detection sets for 2X2 and eMMC platforms.
  if (status == KIV_SUCCESS && IsRuntimeFlashUnavailable() == 0) {
    status = RunRegionPrepareCallbacks();
  }
  if (status != KIV_SUCCESS) {
    return status;
  }
  return CheckWorkingImage(needs.NeedFfsCheck != 0, status);
}
