// The configuration check's probe of the devices, over Asio on both platforms: the
// host looked up as the link sockets do (IPv4, no AI_ADDRCONFIG), then one connection
// attempt to the first address, all targets at once under one deadline each.
#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "check/check_platform.h"

namespace {
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One target's connection attempt and its deadline.
struct Attempt {
  Attempt(asio::io_context& io, const ProbeTarget& t) : target(t), resolver(io), socket(io), timer(io) {}
  ProbeTarget target;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point start;
  bool done = false;
  ProbeResult result;

  // Records the outcome once and stops whatever is still pending.
  void Finish(bool answered, const std::string& detail) {
    if (done) return;
    done = true;
    result.answered = answered;
    result.detail = detail;
    result.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    timer.cancel();
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }
};
}  // namespace

std::vector<ProbeResult> ProbeDevices(const std::vector<ProbeTarget>& targets, int timeoutMs) {
  asio::io_context io;
  std::vector<std::unique_ptr<Attempt>> attempts;
  for (const ProbeTarget& target : targets) {
    auto attempt = std::make_unique<Attempt>(io, target);
    Attempt* a = attempt.get();
    a->start = Clock::now();
    a->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    a->timer.async_wait([a, timeoutMs](const asio::error_code& error) {
      if (!error) a->Finish(false, "no answer within " + std::to_string(timeoutMs / 1000) + " s");
    });
    a->resolver.async_resolve(tcp::v4(), target.host, "",
                              [a](const asio::error_code& error, const tcp::resolver::results_type& results) {
                                if (a->done) return;
                                if (error || results.empty()) {
                                  a->Finish(false, "host not found" + (error ? ": " + error.message() : std::string()));
                                  return;
                                }
                                tcp::endpoint endpoint = results.begin()->endpoint();
                                endpoint.port(static_cast<unsigned short>(a->target.port));
                                a->socket.async_connect(endpoint, [a](const asio::error_code& connectError) {
                                  if (a->done) return;
                                  if (connectError) a->Finish(false, connectError.message());
                                  else a->Finish(true, "");
                                });
                              });
    attempts.push_back(std::move(attempt));
  }
  io.run();
  std::vector<ProbeResult> results;
  for (const auto& attempt : attempts) results.push_back(attempt->result);
  return results;
}
