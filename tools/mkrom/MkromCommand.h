// mkrom's words and what they write, apart from the program so that the
// tests run it in-process.
#pragma once

#include <string>
#include <vector>

// Writes the image the words describe (the words after the program name) to
// the file the last word names. Returns the exit status: 0 written, 1 failed,
// 2 words that cannot be read; layout is what the image holds (printed on
// standard output), text what to print on standard error.
int RunMkrom(const std::vector<std::string>& words, std::string* layout, std::string* text);
