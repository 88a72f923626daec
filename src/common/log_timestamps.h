#pragma once

namespace common {

// Puts an RFC 3339 time (UTC, milliseconds, "2006-01-02T15:04:05.000Z ") in front of every
// line the process writes to standard output and standard error, whoever writes it: each of
// the two descriptors is turned into a pipe whose reader thread stamps the lines and writes
// them on to the original descriptor. Call once, before any other thread starts.
void StartLogTimestamps();

// Passes on what was written so far and puts the original descriptors back; call right
// before the process exits. Does nothing when the timestamps were not started.
void FinishLogTimestamps();

}  // namespace common
