// mkmachine's words and what they make, apart from the program so that the
// tests run it in-process.
#pragma once

#include <string>
#include <vector>

// Makes the machine the words describe (the words after the program name).
// Returns the exit status: 0 made, 1 refused or failed, 2 words that cannot
// be read; text is what to print on standard error ("" when made).
int RunMkmachine(const std::vector<std::string>& words, std::string* text);
