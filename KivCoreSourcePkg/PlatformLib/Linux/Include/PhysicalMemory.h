// Physical memory of the Linux programs: mapping and the SMI data buffer.
#pragma once

// Chooses the memory provider and obtains the SMI data buffer; sets gStatus
// when no provider starts.
void SelectMemoryMethod();
