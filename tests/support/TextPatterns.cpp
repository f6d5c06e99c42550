/*
 * Each call compiles the pattern anew as a std::regex, so a malformed pattern throws
 * std::regex_error.
 */
#include "TextPatterns.h"

#include <regex>

bool MatchesPattern(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool ContainsPattern(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}
