// Comparing texts with patterns (ECMAScript regular expressions), for log
// lines that carry source line numbers. The expressions are compiled in
// TextPatterns.cpp alone, so whatever the compiler makes of <regex> stays
// in one file.
#pragma once

#include <string>

// True when the whole text matches the pattern.
bool MatchesPattern(const std::string& text, const std::string& pattern);
// True when some part of the text matches the pattern.
bool ContainsPattern(const std::string& text, const std::string& pattern);
