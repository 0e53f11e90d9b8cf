// The PD controller: the start-up sequence, the PD-wide sequence numbers and the sleep wrapper
// of the supervision loop.
#pragma once

#include "ECOA.hpp"

extern ECOA__uint32 Sequence_Number;
extern int Sequence_Number_Access_Semaphore;

constexpr unsigned char ZEQ_MAIN_THREAD_PRIORITY = 49;
constexpr unsigned char ZEQ_SERVICE_THREAD_PRIORITY = 50;
constexpr unsigned ZEQ_SERVICE_THREAD_STACK = 2000000;
constexpr unsigned ZEQ_SUPERVISION_PERIOD_SECONDS = 5;

void zeq_PD_Controller__Initialise();
void zeq_delay(unsigned int seconds, unsigned int nanoseconds);
void zeq_PD_Controller__Allocate_Sequence_Number(ECOA__uint32* SeqNum);

// One cycle of the supervision loop that main runs for ever after start-up.
void zeq_PD_Controller__Supervise();
