// The PD controller: the start-up sequence, the PD-wide sequence numbers, the sleep wrapper of
// the supervision loop, the health check that loop makes, and the stop.
#pragma once

#include <chrono>

#include "ECOA.hpp"

extern ECOA__uint32 Sequence_Number;
extern int Sequence_Number_Access_Semaphore;

constexpr unsigned char ZEQ_MAIN_THREAD_PRIORITY = 49;
constexpr unsigned char ZEQ_SERVICE_THREAD_PRIORITY = 50;
constexpr unsigned ZEQ_SERVICE_THREAD_STACK = 2000000;
constexpr unsigned ZEQ_SUPERVISION_PERIOD_SECONDS = 5;
// A platform thread inside one call for this long is stuck. Nothing the PD's threads do between
// two waits lasts anywhere near it; a stuck thread is seen 10 to 15 s after its call began.
constexpr int64_t ZEQ_HEALTH_LIMIT_SECONDS = 10;
// How long a stop waits for what was logged before the signal to be out.
constexpr std::chrono::milliseconds ZEQ_STOP_DRAIN_TIME{100};

void zeq_PD_Controller__Initialise();
void zeq_delay(unsigned int seconds, unsigned int nanoseconds);
void zeq_PD_Controller__Allocate_Sequence_Number(ECOA__uint32* SeqNum);

// One cycle of the supervision loop that main runs for ever after start-up.
void zeq_PD_Controller__Supervise();

// Once start-up is through: one line naming every part it had to go without (the health check's
// record of the parts missing since start), or nothing when it lacks none.
void zeq_PD_Controller__Report_Missing_Parts();

// Tells the service manager, if one listens, that start-up is through.
void zeq_PD_Controller__Report_Ready();

// The supervision loop's look at the platform's parts: a line for each part that became stuck or
// missing or made progress again, and the service manager's watchdog ping while every part is
// healthy.
void zeq_PD_Controller__Check_Health();

// The stop on SIGTERM or SIGINT, on the stop thread: the service manager told, what was logged
// before the signal drained, then the process ended by the signal.
[[noreturn]] void zeq_PD_Controller__Stop(int signal);
