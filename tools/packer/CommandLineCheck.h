// The check packer makes of a built-in command line ("@CMD") before it
// writes a program that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What keeps a program from running the command line as its writer meant
// it, in words for the writer; "" when nothing does. text is the item's
// bytes as the program reads them (unpacked). Longer than the program
// takes, every run of the program ends refusing it; a control character
// (a newline that echo added, a tab) becomes part of a word that no item
// knows. A zero ends the text for the program: zeros at the end are a
// stored terminator, a zero with text behind it would drop that text. No
// text, or a blank at its start, at its end or beside another, gives an
// empty word, which no item knows either.
std::string CommandLineFault(const std::vector<uint8_t>& text);
// The length part of the check alone, for a compressed item, whose header
// gives its length before it is unpacked.
std::string CommandLineLengthFault(uint64_t length);
