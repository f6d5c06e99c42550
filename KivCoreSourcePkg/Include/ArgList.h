// The argument list beyond what the run sequence needs (KivCore.h): the
// case-sensitive comparisons of the argument check, and the one test by which
// every part of the utility tells a file name from an option word.
#pragma once

#include "KivCore.h"

// A record holding a heap copy of the first length characters of word, with
// Consumed 0; null when memory is exhausted.
ArgRecord* NewArgRecord(const char* word, u32 length, u8 origin);
// Frees a record and, unless it came from the command line, its word.
void FreeArgRecord(ArgRecord* record);

// Length of a text; 0 for null.
u32 ArgLength(const char* text);
// Difference of the first differing characters among the first n; 0 when n is
// 0 or all n agree.
int ArgCompareN(const char* a, const char* b, u32 n);
// Difference of the first differing characters; 0 when equal.
int ArgCompare(const char* a, const char* b);

// True when the word names an existing regular file. On Linux a file name may
// begin with "/" like an option word: a first argument for which this holds
// is the file, whatever option it looks like.
bool IsFileArgument(const char* word);

// What the argument check (CheckArguments) will make of the typed words,
// told before it runs and before the platform's mode is known: it takes
// them, refuses them (or shows the usage screen), or decides by the mode.
enum class ArgumentForecast : u8 { Taken, Refused, ByMode };
ArgumentForecast ForeseeArgumentCheck(ArgList* args);
