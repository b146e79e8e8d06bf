// forwarder: the comparison peer of the end-to-end benchmark, built from libmodbus's own
// calls and nothing else. A Modbus RTU server on a serial device (a pseudo-terminal in the
// benchmark) that forwards each request it receives, unchanged, to one Modbus TCP device
// with the library's raw-request call, and writes the device's reply back to the line.
// It is not part of the gateway.

#include <modbus/modbus.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void OnSignal(int) { stop_requested = 1; }

void Usage(FILE* to) {
  std::fputs(
      "usage: forwarder --device PATH --target HOST:PORT [--slave ID] [--baud N]\n"
      "  --device PATH      serial device the RTU master talks on\n"
      "  --target HOST:PORT Modbus TCP device every request goes to\n"
      "  --slave ID         serial address answered (default 1)\n"
      "  --baud N           default 115200\n"
      "Ends on SIGTERM or SIGINT.\n",
      to);
}

// Connects the TCP side, retrying until it works or the forwarder is told to stop.
bool ConnectTarget(modbus_t* tcp) {
  while (!stop_requested) {
    if (modbus_connect(tcp) == 0) return true;
    std::fprintf(stderr, "forwarder: connect: %s\n", modbus_strerror(errno));
    struct timespec pause {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  std::string host;
  int port = 0;
  int slave = 1;
  int baud = 115200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--device") {
      device = value;
    } else if (arg == "--target") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) {
        Usage(stderr);
        return 2;
      }
      host = value.substr(0, colon);
      port = std::atoi(value.c_str() + colon + 1);
    } else if (arg == "--slave") {
      slave = std::atoi(value.c_str());
    } else if (arg == "--baud") {
      baud = std::atoi(value.c_str());
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (device.empty() || host.empty() || port <= 0) {
    Usage(stderr);
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  modbus_t* rtu = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
  modbus_t* tcp = modbus_new_tcp(host.c_str(), port);
  if (!rtu || !tcp || modbus_set_slave(rtu, slave) != 0 || modbus_connect(rtu) != 0) {
    std::fprintf(stderr, "forwarder: cannot open %s: %s\n", device.c_str(), modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(tcp, 1, 0);
  // the wait for a request ends now and then, so that a stop request is seen
  modbus_set_indication_timeout(rtu, 0, 200000);
  if (!ConnectTarget(tcp)) return 0;
  std::printf("forwarding %s to %s:%d\n", device.c_str(), host.c_str(), port);
  std::fflush(stdout);

  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  uint8_t reply[MODBUS_TCP_MAX_ADU_LENGTH];
  long forwarded = 0;
  while (!stop_requested) {
    const int length = modbus_receive(rtu, request);
    if (length < 0 && (errno == EIO || errno == EBADF || errno == ENXIO)) {
      // the line has gone (the far end of a pseudo-terminal closed): nothing more will come
      std::fprintf(stderr, "forwarder: %s: %s\n", device.c_str(), modbus_strerror(errno));
      break;
    }
    if (length <= 0) continue;  // nothing yet, another slave's frame, or a bad CRC
    // the raw request is the address and the PDU: the RTU frame without its CRC
    if (modbus_send_raw_request(tcp, request, length - 2) < 0) {
      std::fprintf(stderr, "forwarder: send: %s\n", modbus_strerror(errno));
      modbus_close(tcp);
      if (!ConnectTarget(tcp)) break;
      continue;
    }
    const int got = modbus_receive_confirmation(tcp, reply);
    if (got <= 7) {
      std::fprintf(stderr, "forwarder: no reply: %s\n", modbus_strerror(errno));
      modbus_close(tcp);
      if (!ConnectTarget(tcp)) break;
      continue;
    }
    // the reply without its 6-byte header, sealed with a CRC by the RTU side
    if (modbus_send_raw_request(rtu, reply + 6, got - 6) < 0)
      std::fprintf(stderr, "forwarder: write: %s\n", modbus_strerror(errno));
    ++forwarded;
  }
  std::printf("forwarded %ld\n", forwarded);
  modbus_close(tcp);
  modbus_free(tcp);
  modbus_close(rtu);
  modbus_free(rtu);
  return 0;
}
