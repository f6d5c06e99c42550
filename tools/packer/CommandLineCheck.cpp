#include "CommandLineCheck.h"

#include <cstdio>

#include "EmbeddedConfig.h"

namespace {

// The control characters a writer most likely left in by accident, by name.
struct ControlName {
  uint8_t Code;
  const char* Name;
};
constexpr ControlName kControlNames[] = {
    {0x00, "a NUL"}, {0x09, "a tab"}, {0x0A, "a newline"}, {0x0D, "a carriage return"}, {0x7F, "a DEL"}};

bool IsControl(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

std::string ControlCharacter(uint8_t byte, size_t offset) {
  const char* name = "a control character";
  for (const ControlName& row : kControlNames) {
    if (row.Code == byte) {
      name = row.Name;
    }
  }
  char text[128];
  snprintf(text, sizeof text, "%s (0x%02x) at offset %zu", name, byte, offset);
  return text;
}

}  // namespace

std::string CommandLineLengthFault(uint64_t length) {
  if (length <= kMaxCommandLineLength) {
    return "";
  }
  return std::to_string(length) + " bytes, longer than the " + std::to_string(kMaxCommandLineLength) +
         " a program takes as its built-in command line";
}

std::string CommandLineFault(const std::vector<uint8_t>& text) {
  if (std::string fault = CommandLineLengthFault(text.size()); !fault.empty()) {
    return fault;
  }
  size_t end = text.size();  // where the program's text ends
  for (size_t at = 0; at < text.size(); at++) {
    if (!IsControl(text[at])) {
      continue;
    }
    size_t zeros = at;
    while (zeros < text.size() && text[zeros] == 0) {
      zeros++;
    }
    if (zeros == text.size()) {
      end = at;  // a stored terminator
      break;
    }
    return ControlCharacter(text[at], at) + "; words are separated by single blanks";
  }
  // The program cuts its words at every blank: a blank at either end or
  // beside another, or no text at all, gives an empty word, which every run
  // refuses ("Unknown command or option : " and nothing after it).
  if (end == 0) {
    return "no words; every run would end refusing an empty word";
  }
  const char* where = nullptr;
  size_t at = 0;
  for (; at < end && where == nullptr; at++) {
    if (text[at] != ' ') {
      continue;
    }
    where = at == 0               ? "a blank at the start"
            : at + 1 == end       ? "a blank at the end"
            : text[at + 1] == ' ' ? "two blanks together"
                                  : nullptr;
  }
  if (where == nullptr) {
    return "";
  }
  char fault[160];
  snprintf(fault, sizeof fault, "%s (offset %zu); words are separated by single blanks", where, at - 1);
  return fault;
}
