// The HXPR library's run-wide state, as one reset.
#pragma once

// Returns the HXPR request core, the KOVU channel, every record-type client,
// the QZ and JEPT state and the secure-flash library to what a new process
// has (the build's reset list, ResetCoreState).
void ResetHxprLibState();
