// The fault test binary replaces operator new: while armed, every allocation
// counts itself and the chosen one fails (the run's threads allocate at once).
#pragma once

// From now on the `failAt`th allocation (from 1) throws std::bad_alloc, and
// with `lasting` every later one too; 0 counts nothing and fails nothing.
void ArmAllocationFaults(long failAt, bool lasting);
// Ends the faults; the allocations counted since they were armed.
long DisarmAllocationFaults();
