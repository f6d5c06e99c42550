// The KOVU items: the KOVU check item and the string items of the KOVU
// send-string channel and of the OEM command request.
#pragma once

// Forgets the texts taken and the armed exit hooks: tests and the run's
// reset.
void ResetKovuItemsState();
