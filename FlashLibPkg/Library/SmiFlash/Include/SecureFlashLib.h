// The secure-flash library: the firmware's secure-flash policy.
#pragma once

// True once the firmware answered the secure-flash policy request.
bool IsFlashPolicyLoaded();
