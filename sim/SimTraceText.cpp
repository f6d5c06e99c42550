// The trace's text for bytes, shared by the handlers and the host.
#include <string>

#include "SimMachine.h"

namespace {

constexpr size_t kTextLimit = 64;

}  // namespace

std::string SimDescribeBytes(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  bool text = size <= kTextLimit;
  for (size_t i = 0; text && i < size; i++) {
    text = (bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\n' || bytes[i] == '\t';
  }
  if (!text) {
    return std::to_string(size) + " bytes";
  }
  std::string quoted = "\"";
  for (size_t i = 0; i < size; i++) {
    switch (bytes[i]) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '"':
      case '\\':
        quoted += '\\';
        quoted += static_cast<char>(bytes[i]);
        break;
      default:
        quoted += static_cast<char>(bytes[i]);
    }
  }
  return quoted + "\"";
}
