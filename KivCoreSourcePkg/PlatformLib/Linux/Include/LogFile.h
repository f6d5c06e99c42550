// The "/logfile:" file on Linux (the CreateLogFile slot of the OS services).
#pragma once

#include <stdio.h>

// Creates the file with mode 0600 or takes an existing regular file, and
// opens it for writing, truncated. Refused (null, nothing created or cut):
// a path through a symbolic link, a directory, pipe, socket or device, and
// the same file as protectedPath (null: none) under any name, hard links
// included.
FILE* CreateLinuxLogFile(const char* path, const char* protectedPath);
