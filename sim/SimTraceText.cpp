// The trace's text, shared by the handlers and the hosts of both builds.
#include <stdio.h>

#include <string>

#include "SimMachine.h"

namespace {

// Byte runs longer than this are always summarised by their size, even when every byte is
// printable.
constexpr size_t kTextLimit = 64;

}  // namespace

std::string SimQuoteBytes(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string quoted = "\"";
  for (size_t i = 0; i < size; i++) {
    const unsigned char byte = bytes[i];
    switch (byte) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '"':
      case '\\':
        quoted += '\\';
        quoted += static_cast<char>(byte);
        break;
      default:
        // Other bytes outside printable ASCII become two lowercase hex digits, so 0x07 is shown as
        // \x07.
        if (byte >= 0x20 && byte < 0x7F) {
          quoted += static_cast<char>(byte);
        } else {
          quoted += "\\x";
          quoted += kDigits[byte >> 4];
          quoted += kDigits[byte & 0xF];
        }
    }
  }
  return quoted + "\"";
}

std::string SimDescribeBytes(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  bool text = size <= kTextLimit;
  // Any byte other than printable ASCII, newline or tab marks the run as binary; an empty run
  // stays text and quotes as two quote marks.
  for (size_t i = 0; text && i < size; i++) {
    text = (bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\n' || bytes[i] == '\t';
  }
  return text ? SimQuoteBytes(data, size) : std::to_string(size) + " bytes";
}

size_t SimFormatTraceLine(char* line, const char* format, va_list args) {
  // vsnprintf writes at most kSimTraceLineLimit - 2 characters and a NUL, which leaves room for
  // the newline that replaces the NUL.
  int length = vsnprintf(line, kSimTraceLineLimit - 1, format, args);
  if (length < 0) {
    return 0;
  }
  // vsnprintf returns the untruncated length, so it is clamped; with a limit of 128, a long line
  // keeps 126 characters plus the newline, 127 bytes.
  if (static_cast<size_t>(length) > kSimTraceLineLimit - 2) {
    length = static_cast<int>(kSimTraceLineLimit - 2);
  }
  line[length] = '\n';
  // The count includes the newline, and no NUL terminator follows it in the buffer.
  return static_cast<size_t>(length) + 1;
}
