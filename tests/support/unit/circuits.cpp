#include "circuits.hpp"

#include "posix_apos_binding.hpp"

namespace zeq_test {

void openSendCircuits() {
  static char loopback[] = "127.0.0.1";
  create_tx_socket();
  setup_tx_addr(&txAddr_PF_Manager, loopback, static_cast<int>(BASE_PORT + 1));
  setup_tx_addr(&txAddr_monitoring, loopback, MONITORING_PORT);
}

}  // namespace zeq_test
