// guide-tables: writes the user's guide's tables of exit statuses and words
// from the tables the programs are built from (the status rows of
// KivStatus.h and the item rows of Build/ItemTable.def), with the
// hand-written notes of docs/tables beside them, and the usage-screen lines
// from the usage screens the tests hold the programs to.
//
//   guide-tables --check|--write GUIDE STATUS-NOTES WORD-NOTES USAGE-DIR
//
// --check fails when the guide's tables differ from what the tables give
// now; --write replaces them in the guide. Both fail when a status or an
// item has no note, or a note names none, so that a new status or item
// cannot reach the guide without one.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"
#include "KivStatus.h"
#include "ModeFilter.h"

namespace {

struct StatusRow {
  const char* Name;
  unsigned Code;
  const char* Text;
};

constexpr StatusRow kStatusRows[] = {
#define KIV_GUIDE_STATUS_ROW(name, code, text) {#name, code, text},
    KIV_STATUS_ROWS(KIV_GUIDE_STATUS_ROW)
#undef KIV_GUIDE_STATUS_ROW
};

// The statuses without a text, whose report line gives the text of a code
// without a row.
constexpr StatusRow kUntextedStatusRows[] = {
#define KIV_GUIDE_UNTEXTED_STATUS_ROW(name, code) {#name, code, "Unknown Error..."},
    KIV_UNTEXTED_STATUS_ROWS(KIV_GUIDE_UNTEXTED_STATUS_ROW)
#undef KIV_GUIDE_UNTEXTED_STATUS_ROW
};

// A class byte of each edition: most rows have one for both.
struct ClassPair {
  unsigned Linux;
  unsigned Uefi;
};

struct ItemRow {
  const char* Slot;
  bool LinuxOnly;
  ClassPair Class;
  const char* Keyword;
  const char* Append;
};

constexpr ClassPair Classes(unsigned both) { return {both, both}; }
constexpr ClassPair Classes(ClassPair pair) { return pair; }

constexpr ItemRow kItemRows[] = {
#define KIV_LINUX_OR_UEFI(forLinux, forUefi) \
  ClassPair { forLinux, forUefi }
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, linuxId, flags, priority, classByte, keyword, append, name, behaviour) \
  {#slot, false, Classes(classByte), keyword, #append},
#define KIV_ITEM_LINUX(slot, id, linuxId, flags, priority, classByte, keyword, append, name, behaviour) \
  {#slot, true, Classes(classByte), keyword, #append},
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
#undef KIV_LINUX_OR_UEFI
};

// The parts appended in order to one string. "text" + a std::string just
// made inserts the text at the front of that string, and GCC 12 at -O3 sees
// an overlapping copy in that insert that is not there (-Wrestrict): the
// rows are put together front to back instead.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    text += part;
  }
  return text;
}

bool ReadText(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  text->clear();
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    text->append(chunk, got);
  }
  fclose(file);
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) {
      return parts;
    }
    from = at + 1;
  }
}

// The notes: one row per line, fields by tabs; "#" lines and empty lines
// are comments. The first field is the row's key.
bool ReadNotes(const std::string& path, size_t fields, std::map<std::string, std::vector<std::string>>* notes) {
  std::string text;
  if (!ReadText(path, &text)) {
    fprintf(stderr, "guide-tables: cannot read %s\n", path.c_str());
    return false;
  }
  bool good = true;
  int number = 0;
  for (const std::string& line : Split(text, '\n')) {
    number++;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> row = Split(line, '\t');
    if (row.size() != fields || notes->count(row[0]) != 0) {
      fprintf(stderr, "%s:%d: a note has %zu tab-separated fields and a key of its own\n", path.c_str(), number,
              fields);
      good = false;
      continue;
    }
    (*notes)[row[0]] = row;
  }
  return good;
}

// Text in a table cell: a "|" would end the cell, a line break the row.
std::string Cell(const std::string& text) {
  std::string cell;
  for (const char c : text) {
    if (c == '|') {
      cell += "\\|";
    } else if (c == '\n') {
      cell += "<br>";
    } else {
      cell += c;
    }
  }
  return cell;
}

std::string Hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%x", value);
  return text;
}

bool StatusTable(const std::map<std::string, std::vector<std::string>>& notes, std::string* table) {
  bool good = true;
  std::set<std::string> used;
  *table = "| exit status | status (hex) | report line | what it means | written |\n|---|---|---|---|---|\n";
  // Every status in the order of its code; the text table is in that order.
  std::vector<StatusRow> rows(std::begin(kStatusRows), std::end(kStatusRows));
  rows.insert(rows.end(), std::begin(kUntextedStatusRows), std::end(kUntextedStatusRows));
  std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) { return a.Code < b.Code; });
  for (const StatusRow& row : rows) {
    const std::string code = std::to_string(row.Code);
    const auto note = notes.find(code);
    if (note == notes.end()) {
      fprintf(stderr, "guide-tables: status %s (%u) has no note in the status notes\n", row.Name, row.Code);
      good = false;
      continue;
    }
    used.insert(code);
    const std::string report =
        row.Code == 0 ? "none: \" Process completed.\"" : Joined({"\"", Hex(row.Code), " - ", row.Text, "\""});
    *table += Joined({"| ", std::to_string(LinuxExitStatusRead(row.Code)), " | ", Hex(row.Code), " | ", Cell(report),
                      " | ", Cell(note->second[1]), " | ", Cell(note->second[2]), " |\n"});
  }
  for (const auto& [code, note] : notes) {
    if (used.count(code) == 0) {
      fprintf(stderr, "guide-tables: the status notes name status %s, which no status row has\n", code.c_str());
      good = false;
    }
  }
  return good;
}

// The builds whose queue holds the item: every build, the Linux builds only
// (the Linux programs and the -holes test program), the UEFI builds only,
// or the UEFI builds and the -holes test program.
std::string Builds(const ItemRow& row) {
  const std::string append = row.Append;
  if (append == "NEVER") {
    return "none: never queued";
  }
  if (append == "OUTSIDE_LINUX") {
    return "UEFI";
  }
  if (append == "ROM_HOLES") {
    return "UEFI, -holes";
  }
  return row.LinuxOnly ? "Linux, -holes" : "Linux, UEFI, -holes";
}

std::string Modes(unsigned classByte) {
  if (classByte == 0) {
    return "every mode";
  }
  const bool all = (classByte & ITEM_CLASS_ALL_MODES) != 0;
  std::vector<std::string> modes;
  if (all || (classByte & ITEM_CLASS_NORMAL) != 0) {
    modes.push_back("plain");
  }
  if (all || (classByte & ITEM_CLASS_TALLOW) != 0) {
    modes.push_back("Tallow");
  }
  if (all || (classByte & ITEM_CLASS_TWO_PLUS_TWO) != 0) {
    modes.push_back("2+2");
  }
  if (all || (classByte & ITEM_CLASS_OVT) != 0) {
    modes.push_back("OVT");
  }
  if (all || (classByte & ITEM_CLASS_OVT_EMMC) != 0) {
    modes.push_back("OVT eMMC");
  }
  std::string text;
  for (const std::string& mode : modes) {
    text += (text.empty() ? "" : ", ") + mode;
  }
  return text;
}

std::string Modes(const ClassPair& pair) {
  if (pair.Linux == pair.Uefi) {
    return Modes(pair.Linux);
  }
  return Joined({"Linux: ", Modes(pair.Linux), "; UEFI: ", Modes(pair.Uefi)});
}

// One usage screen: its name in the table and its lines' text between the
// box's bars.
struct UsageScreen {
  std::string Name;
  std::vector<std::string> Lines;
};

bool ReadUsageScreens(const std::string& directory, std::vector<UsageScreen>* screens) {
  // The screens as the tests assemble them: the edition's head, the items'
  // lines (a firmware with the KOVU module, as the simulated machine's), and
  // the Tallow mode's command help, which "/H" shows with a plain file only.
  struct ScreenFiles {
    const char* Name;
    std::vector<std::string> Files;
  };
  const ScreenFiles files[] = {
      {"Linux", {"usage_capsule_MovraneLnx64.txt", "usage_driver_options_linux.txt", "usage_items_kovu.txt"}},
      {"UEFI", {"usage_capsule_MovraneEfi64.txt", "usage_items_kovu.txt"}},
      {"Tallow /H, plain file", {"tallow_command_help.txt"}},
  };
  for (const ScreenFiles& screenFiles : files) {
    std::string text;
    for (const std::string& file : screenFiles.Files) {
      std::string part;
      if (!ReadText(directory + "/" + file, &part)) {
        fprintf(stderr, "guide-tables: cannot read the usage screen %s/%s\n", directory.c_str(), file.c_str());
        return false;
      }
      text += part;
    }
    UsageScreen screen{screenFiles.Name, {}};
    for (std::string line : Split(text, '\n')) {
      if (line.size() >= 2 && line.front() == '|' && line.back() == '|') {
        line = line.substr(1, line.size() - 2);
      }
      screen.Lines.push_back(line);
    }
    screens->push_back(screen);
  }
  return true;
}

std::string Trim(const std::string& text) {
  const size_t from = text.find_first_not_of(' ');
  const size_t to = text.find_last_not_of(' ');
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The line of each usage-screen entry "KEY - text" (with the lines that
// continue it, indented deeper), and the screens that show it. Screens may
// give the same key another text: each text is listed with its own screens.
std::string UsageLine(const std::vector<UsageScreen>& screens, const std::string& keys) {
  if (keys == "-") {
    return "not shown";
  }
  std::string cell;
  for (const std::string& key : Split(keys, ' ')) {
    // Each text of the key, in the order of the screens, with its screens.
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    for (const UsageScreen& screen : screens) {
      for (size_t i = 0; i < screen.Lines.size(); i++) {
        const std::string line = Trim(screen.Lines[i]);
        if (line.rfind(key + " - ", 0) != 0) {
          continue;
        }
        std::string text = line;
        const size_t indent = screen.Lines[i].find_first_not_of(' ');
        for (size_t j = i + 1; j < screen.Lines.size(); j++) {
          const size_t next = screen.Lines[j].find_first_not_of(' ');
          if (next == std::string::npos || next <= indent + key.size() || Trim(screen.Lines[j]).empty()) {
            break;
          }
          text += Joined({" ", Trim(screen.Lines[j])});
        }
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == text; });
        if (entry == entries.end()) {
          entries.push_back({text, {}});
          entry = entries.end() - 1;
        }
        entry->second.push_back(screen.Name);
        break;
      }
    }
    if (entries.empty()) {
      fprintf(stderr, "guide-tables: no usage screen shows \"%s - \"\n", key.c_str());
      return "";
    }
    for (const auto& [text, shownOn] : entries) {
      std::string on;
      for (const std::string& name : shownOn) {
        on += Joined({on.empty() ? "" : ", ", name});
      }
      cell += Joined({cell.empty() ? "" : "<br>", "`", text, "` (", on, ")"});
    }
  }
  return cell;
}

bool WordTable(const std::map<std::string, std::vector<std::string>>& notes, const std::vector<UsageScreen>& screens,
               std::string* table) {
  bool good = true;
  std::set<std::string> used;
  *table =
      "| word | what it does | builds | modes | after the file | usage-screen line |\n"
      "|---|---|---|---|---|---|\n";
  for (const ItemRow& row : kItemRows) {
    const auto note = notes.find(row.Slot);
    if (note == notes.end()) {
      fprintf(stderr, "guide-tables: the item %s has no note in the word notes\n", row.Slot);
      good = false;
      continue;
    }
    used.insert(row.Slot);
    const std::vector<std::string>& fields = note->second;
    // Items that take no word of their own are the run's steps; the guide
    // describes them in its prose.
    if (fields[1] == "-") {
      continue;
    }
    const std::string usage = UsageLine(screens, fields[4]);
    if (usage.empty()) {
      good = false;
    }
    *table += Joined({"| ", Cell(fields[1]), " | ", Cell(fields[2]), " | ", Builds(row), " | ", Modes(row.Class), " | ",
                      Cell(fields[3]), " | ", usage, " |\n"});
  }
  for (const auto& [slot, note] : notes) {
    if (used.count(slot) == 0) {
      fprintf(stderr, "guide-tables: the word notes name the item %s, which the item table has not\n", slot.c_str());
      good = false;
    }
  }
  return good;
}

// Replaces the text between the section's marks; false when the guide has
// not both marks.
bool ReplaceSection(std::string* guide, const std::string& name, const std::string& table) {
  const std::string begin = "<!-- generated: " + name + " -->\n";
  const std::string end = "<!-- end of generated: " + name + " -->\n";
  const size_t from = guide->find(begin);
  const size_t to = guide->find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) {
    fprintf(stderr, "guide-tables: the guide has no section \"%s\" between its marks\n", name.c_str());
    return false;
  }
  guide->replace(from + begin.size(), to - from - begin.size(), table);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
    fprintf(stderr, "usage: guide-tables --check|--write GUIDE STATUS-NOTES WORD-NOTES USAGE-DIR\n");
    return 2;
  }
  const bool write = std::string(argv[1]) == "--write";
  const std::string guidePath = argv[2];
  std::map<std::string, std::vector<std::string>> statusNotes;
  std::map<std::string, std::vector<std::string>> wordNotes;
  std::vector<UsageScreen> screens;
  std::string guide;
  if (!ReadText(guidePath, &guide)) {
    fprintf(stderr, "guide-tables: cannot read %s\n", guidePath.c_str());
    return 1;
  }
  bool good = ReadNotes(argv[3], 3, &statusNotes);
  good = ReadNotes(argv[4], 5, &wordNotes) && good;
  good = ReadUsageScreens(argv[5], &screens) && good;
  std::string statuses;
  std::string words;
  good = StatusTable(statusNotes, &statuses) && good;
  good = WordTable(wordNotes, screens, &words) && good;
  std::string updated = guide;
  good = ReplaceSection(&updated, "statuses", statuses) && good;
  good = ReplaceSection(&updated, "words", words) && good;
  if (!good) {
    return 1;
  }
  if (updated == guide) {
    return 0;
  }
  if (!write) {
    fprintf(stderr,
            "guide-tables: the tables of %s differ from what the status and item tables give now;\n"
            "regenerate them with: cmake --build <tree> --target guide-tables\n",
            guidePath.c_str());
    return 1;
  }
  FILE* file = fopen(guidePath.c_str(), "wb");
  if (file == nullptr || fwrite(updated.data(), 1, updated.size(), file) != updated.size() || fclose(file) != 0) {
    fprintf(stderr, "guide-tables: cannot write %s\n", guidePath.c_str());
    return 1;
  }
  printf("guide-tables: wrote the tables of %s\n", guidePath.c_str());
  return 0;
}
