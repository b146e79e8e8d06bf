#pragma once
// The whole gateway's state put back as at the start of the process: the tables, and what
// watches them (the live counters, the trace switch, the link events).

// Puts the tables, the counters, the trace switch and the link events back to their process-start state.
void ResetGateway();
