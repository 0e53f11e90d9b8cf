#pragma once

namespace zeq_test {

// Opens the PD's send socket and fills both send addresses (VC 1 and VC 255), as start-up does,
// without binding the receive port or starting the timer signal thread. Unit tests of code that
// logs or sends call it once.
void openSendCircuits();

}  // namespace zeq_test
