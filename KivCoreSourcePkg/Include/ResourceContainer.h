// The configuration container appended to the utility's own executable.
#pragma once

// Reads the program's own file and registers the items of its container.
// Returns 0 or a status.
[[nodiscard]] int LoadResourceContainer(int argc, char** argv);
