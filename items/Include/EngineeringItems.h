// The engineering-mode items' run state.
#pragma once

// The opening word, the sub-option table and the values it gave back to
// their start (the run's reset).
void ResetEngineeringState();
