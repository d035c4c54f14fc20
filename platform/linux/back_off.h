// A random wait, so that two processes that met at the same moment do not
// meet again at the next.
#pragma once

namespace kelvarix {

// Waits between `minMicroseconds` and `maxMicroseconds`.
void BackOff(int minMicroseconds, int maxMicroseconds);

}  // namespace kelvarix
