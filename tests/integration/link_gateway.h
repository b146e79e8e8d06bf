#pragma once
// The gateway between a libmodbus RTU master and devices on loopback: the master on one end
// of a socat pseudo-terminal pair, the gateway with its own ostrel.ini on the other.

#include <modbus/modbus.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

class LinkGateway {
 public:
  LinkGateway(const std::string& tag, const std::vector<DeviceEntry>& devices, const std::string& otherKeys)
      : dir_(tag), line_(dir_.path()) {
    const auto exe = InstallGatewayCopy(dir_.path());
    WriteFile(dir_.path() / "ostrel.ini", GatewayIni(line_.gatewayPath(), devices, otherKeys));
    process_ = std::make_unique<Process>(std::vector<std::string>{exe.string()}, dir_.path(), "gateway");
    if (!process_->WaitForStderr("Quenlith\"\n")) throw std::runtime_error("gateway did not start");
    master_ = modbus_new_rtu(line_.masterPath().c_str(), 115200, 'N', 8, 1);
    if (!master_ || modbus_connect(master_) != 0) throw std::runtime_error("cannot open the master's line");
  }
  ~LinkGateway() {
    modbus_close(master_);
    modbus_free(master_);
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  LinkGateway(const LinkGateway&) = delete;
  LinkGateway& operator=(const LinkGateway&) = delete;

  // Reads `count` holding registers from `address` of `slave`; empty when no valid reply
  // came within `timeout`.
  std::vector<uint16_t> Read(int slave, int address, int count, std::chrono::milliseconds timeout) {
    Prepare(slave, timeout);
    std::vector<uint16_t> values(static_cast<size_t>(count));
    if (modbus_read_registers(master_, address, count, values.data()) != count) return {};
    return values;
  }
  // Writes one holding register; whether the device's answer came within `timeout`.
  bool Write(int slave, int address, int value, std::chrono::milliseconds timeout) {
    Prepare(slave, timeout);
    return modbus_write_register(master_, address, static_cast<uint16_t>(value)) == 1;
  }
  // The master addressed to `slave`, waiting `timeout` for an answer, nothing left over on
  // its line: for the requests Read and Write do not make.
  modbus_t* Master(int slave, std::chrono::milliseconds timeout) {
    Prepare(slave, timeout);
    return master_;
  }

  Process& process() { return *process_; }
  // What the gateway wrote to standard error: its events, and the trace with Trace=1.
  std::string Events() const { return process_->Stderr(); }

 private:
  void Prepare(int slave, std::chrono::milliseconds timeout) {
    modbus_set_slave(master_, slave);
    modbus_set_response_timeout(master_, static_cast<uint32_t>(timeout.count() / 1000),
                                static_cast<uint32_t>(timeout.count() % 1000 * 1000));
    // as a master does after a time-out: nothing left over is taken for the next answer
    modbus_flush(master_);
  }

  TempDir dir_;
  SocatPair line_;
  std::unique_ptr<Process> process_;
  modbus_t* master_ = nullptr;
};

// `count` register values from `base` on: base, base+1, ...
inline std::vector<uint16_t> Sequence(int base, int count) {
  std::vector<uint16_t> values;
  for (int i = 0; i < count; ++i) values.push_back(static_cast<uint16_t>(base + i));
  return values;
}

}  // namespace harness
