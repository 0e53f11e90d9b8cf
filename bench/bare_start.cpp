// The floor of the PD's start: a program that opens a UDP socket, starts as many real-time threads
// as the PD runs (each blocking for ever, with the PD's stack size) and then sends one 32-byte
// datagram where the PD sends its first status.
//   bare_start THREADS
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ELI_wire.hpp"
#include "fifo_thread.hpp"

static sem_t never;

static void* blockForEver(void*) {
  for (;;) sem_wait(&never);
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 8;
  sem_init(&never, 0, 0);
  const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(60001);

  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    startFifoThread(&thread, 20, 2000000, false, blockForEver, nullptr);
  }
  constexpr auto status = eli_wire::datagram(
      {OWN_PD_ID, FRAGMENT_BEGIN_END, 1, 0},
      eli_wire::platformMessage(OWN_PD_ID, PLATFORM_STATUS, PlatformStatus{PD_STATUS_DOWN, DEPLOYMENT_ID}));
  sendto(sock, status.data(), status.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  for (;;) pause();
}
