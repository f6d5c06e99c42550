// Secure-flash library: the firmware's secure-flash policy. Its queue item
// is a record only (Build/ItemTable.def).
#include "SecureFlashLib.h"

// The policy request joins with the secure-flash requests; until then no
// policy is ever held, so every path takes the unsigned-image way.
bool IsFlashPolicyLoaded() { return false; }
