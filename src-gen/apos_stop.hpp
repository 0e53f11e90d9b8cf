// The stop signals, SIGTERM and SIGINT, taken by a thread that waits for them ("zeq_stop",
// ordinary scheduling) rather than by a handler: blocked in the process's first thread before any
// other thread exists, as SIGRTMIN is, so that every thread inherits the block, and waited for
// with sigwaitinfo. The stop the caller gives runs on that thread with the signal taken, and ends
// the process through APOS_End_By_Signal, so that its exit status still names the signal.
//
// A stop signal the process was started with ignored (a background job of a shell ignores SIGINT)
// stays ignored and is not taken. Where the thread cannot start, the signals are unblocked again
// and keep the action they had.
#pragma once

using Stop_Action = void (*)(int signal);

// Called once, before any thread but the console writer exists.
void APOS_Take_Stop_Signals(Stop_Action stop);

// Ends the process with the action the signal had when the process started (its default, unless
// something before main chose another), as if the signal had never been taken.
[[noreturn]] void APOS_End_By_Signal(int signal);
