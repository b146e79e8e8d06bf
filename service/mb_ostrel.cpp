#include "service/mb_ostrel.h"

#include <cmath>
#include <exception>

#include "frames/gateway_exceptions.h"
#include "frames/ostrel_obmen.h"
#include "frames/rtu_assembly.h"
#include "links/link_groups.h"
#include "links/link_service.h"
#include "links/link_sockets.h"
#include "serial/serial_line.h"
#include "service/hot_path.h"
#include "service/link_events.h"
#include "service/logs.h"
#include "service/messages.h"
#include "tables/arrays_vars.h"
#include "tables/date_time.h"
#include "tables/ini_files.h"
#include "watch/counters.h"
#include "watch/trace.h"

namespace {
constexpr int kStartPauseMs = 100;
constexpr int kPassPauseMs = 20;
constexpr int kPassCounterWrap = 65000;
constexpr int kStatusEveryPasses = 40;
constexpr double kLowLatencyStatusSpacing = 0.8 * kSecond;
// below any clock's resolution, above the rounding of times kept as fractions of a day
constexpr double kStatusSlackMs = 1e-6;
constexpr uint32_t kFailedStartExitCode = 1;
}  // namespace

HOT_PATH void RequestWaker::RequestPlaced() { sockets_.Wake(); }

TTolvane::TTolvane(ServiceHost& host, TComPort& comPort, SocketFactory& sockets)
    : TService(host),
      ComPort1(comPort),
      ClientSocket1(LinkHandlers()),
      sockets_(sockets),
      waker_(sockets),
      portRecovery_(comPort, [this](PortRecovery::Event event) { ReportPort(event); }) {
  ComPort1.OnRxChar = [this](int count) { ComPort1RxChar(count); };
  ComPort1.OnSilence = [] { RtuSilence(); };
}

TTolvane::~TTolvane() { SetRequestListener(nullptr); }

void TTolvane::Report(const std::string& text) {
  LogMessage(text, EventType::Error);
  WriteLog(text, kServiceLogFile);
}

void TTolvane::ReportPort(PortRecovery::Event event) {
  if (event == PortRecovery::Event::Lost) {
    PortStatus.lostSince = TimeStampNow();
    Report(kComPortLost + ComPortName);
  } else {
    LogMessage(kComPortRestored + ComPortName, EventType::Information);
  }
}

HOT_PATH void TTolvane::NotePort() {
  PortStatus.open = ComPort1.Connected();
  PortStatus.lost = portRecovery_.Out();
}

void TTolvane::ServiceStart(TService*, bool& Started) {
  StartError = false;
  LogMessage(std::string(kStartMessagePrefix) + "\"" + kDisplayName + "\"", EventType::Information);

  try {
    if (!LoadIni()) {
      StartError = true;
      Report(kIniNotFound);
    }
  } catch (...) {
    StartError = true;
    Report(kIniReadError);
  }
  SetTracing(TraceValue == 1);

  // the request path's table of served addresses, complete before the serial line opens
  BuildRoutes();
  // which entries share a connection, before any link is made
  BuildLinkGroups();
  // identifiers of this run's own: a device still holding a reply from the run before
  // never has it taken for an answer
  SeedTransIds();

  // with low-latency pacing a placed request ends the pass's wait, and where the platform
  // can, the port's notifications run in that wait on this thread; both set before the
  // serial line can deliver anything
  SetRequestListener(LowLatency == 1 ? &waker_ : nullptr);
  ComPort1.NotifyInLinkWait = LowLatency == 1;
  wakeOnControl_.store(LowLatency == 1);

  try {
    SetupSerial(ComPort1);
  } catch (const std::exception& e) {
    StartError = true;
    // the system's reason after the port's name: which setting was refused, or why it did not open
    Report(kComPortError + ComPortName + ": " + e.what());
  } catch (...) {
    StartError = true;
    Report(kComPortError + ComPortName);
  }

  served_.clear();
  for (int i = 0; i <= kLastDevice; ++i)
    if (IsServed(i)) served_.push_back(i);

  NotePort();
  if (!StartError) {
    for (int i = 0; i <= kLastDevice; ++i) {
      try {
        CreateLink(i, ClientSocket1, sockets_);
      } catch (...) {
        StartError = true;
        Report(kSocketsError);
        break;
      }
    }
  }
  Started = true;
}

HOT_PATH void TTolvane::PacePass() {
  if (LowLatency != 1) {
    Host().Pause(kPassPauseMs);
    return;
  }
  // A request still waiting (its link is being opened) needs the link service again after
  // the connect notification, which ends no wait of its own, and a lost port is reopened on
  // a 5-second grid: such passes keep the fixed length. Otherwise nothing falls due while
  // the loop is idle: every event that needs a pass ends the wait, and the link service's
  // intervals are minutes long.
  bool shortPass = portRecovery_.Out();
  // So does a request owed a gateway exception, which falls due after a time. A request held
  // back behind one in flight waits in its slot, which keeps the passes short as well.
  const bool owedTimed = GatewayExceptions == 1;
  for (int i : served_) {
    const TSocket_DEV& slot = Socket_DEV[i];
    shortPass = shortPass || !slot.Request.Empty() || !slot.Unsent.empty() || (owedTimed && slot.Owed);
  }
  if (shortPass) {
    sockets_.WaitForActivity(kPassPauseMs);
    return;
  }
  const double untilStatusMs = (lastStatus_ + kLowLatencyStatusSpacing - Now()) / kSecond * 1000.0;
  // rounded up, so that the report is due when the wait ends, but not for a rounding error
  const int waitMs =
      untilStatusMs > kPassPauseMs ? static_cast<int>(std::ceil(untilStatusMs - kStatusSlackMs)) : kPassPauseMs;
  sockets_.WaitForActivity(waitMs);
}

HOT_PATH bool TTolvane::StatusDue(int pass) {
  if (LowLatency != 1) return pass % kStatusEveryPasses == 0;
  // passes no longer last about 20 ms: the report keeps its spacing in time instead
  const double now = Now();
  if (now - lastStatus_ < kLowLatencyStatusSpacing - kStatusSlackMs / 1000.0 * kSecond) return false;
  lastStatus_ = now;
  return true;
}

HOT_PATH bool TTolvane::LineFree() {
  if (portRecovery_.Out()) return true;  // nothing is written then anyway
  // the port's waiting input first: a request in it makes the frame out of turn
  if (ComPort1.InputWaiting()) return false;
  return !LineReceiving();
}

HOT_PATH void TTolvane::DeliverRepliesAndServeLinks() {
  try {
    // asked once a pass, and only when there is something to write
    int lineFree = -1;
    auto lineIsFree = [&] {
      if (lineFree < 0) lineFree = LineFree() ? 1 : 0;
      return lineFree == 1;
    };
    for (int i : served_) {
      TSocket_DEV& slot = Socket_DEV[i];
      // a reply that came before its link closed is still the answer the master waits for
      if (slot.Reply.empty() || !(Socket_DEV[LinkOf(i)].Connected || slot.ReplyOnLastConnection)) continue;
      // the master is writing, or what it wrote has not been taken in: the reply waits for
      // the next pass, which finds it out of turn should a new request have come
      if (!lineIsFree()) continue;
      // the device answers on the link it has now: one left from a link that failed since tells nothing
      if (Socket_DEV[LinkOf(i)].Connected) LinkAnswered(LinkOf(i));
      const Bytes frame = MakeRtuFrame(i, slot.Reply);
      const char* outOfTurn = frame.empty() ? nullptr : ReplyOutOfTurn(i, slot.Reply);
      if (!frame.empty() && !outOfTurn) {
        // while the port is out there is no line to write to, and a reply kept until it
        // is back would answer a request the master has long given up on
        if (!portRecovery_.Out()) {
          ComPort1.Write(frame);
          Traffic.replies.Add();
          if (Tracing()) TraceReplyWritten(i, frame);
        }
        // answered: no exception is owed for it
        if (slot.Owed && slot.OwedSeq == slot.AwaitedSeq) slot.Owed = false;
      } else {
        Traffic.rejected.Add();
        if (Tracing())
          TraceReplyRejected(i, WireForm(i, slot.Reply), outOfTurn ? outOfTurn : ReplyRejection(i, slot.Reply));
      }
      // the request in flight has its answer, written or not: the next may go out
      if (slot.Awaiting && FrameTransId(slot.Reply) == slot.AwaitedId) slot.Awaiting = false;
      // emptied only once the write went through: a refused write is tried again next pass
      slot.Reply.clear();
      slot.ReplyOnLastConnection = false;
    }
    if (GatewayExceptions == 1) WriteDueExceptions(lineIsFree);
    PacePass();
    const double passTime = Now();
    for (int i : served_) ServeLink(i, passTime);
  } catch (...) {
    // ends the delivery and the link service for this pass; nothing is reported
  }
}

void TTolvane::WriteDueExceptions(const std::function<bool()>& lineFree) {
  const double now = Now();
  for (int i : served_) {
    if (!Socket_DEV[i].Owed && Socket_DEV[i].Request.Empty()) continue;
    // nothing falls due while the master is writing: the exception would cross its request
    if (!lineFree()) return;
    const char* why = "";
    const Bytes frame = DueException(i, now, &why);
    if (frame.empty() || portRecovery_.Out()) continue;
    ComPort1.Write(frame);
    Traffic.exceptions.Add();
    if (Tracing()) TraceGatewayException(i, static_cast<uint8_t>(frame[2]), why, frame);
  }
}

HOT_PATH void TTolvane::ServiceExecute(TService*) {
  int pass = 0;
  Host().Pause(kStartPauseMs);
  lastStatus_ = Now();
  for (;;) {
    if (++pass > kPassCounterWrap) pass = 0;
    portRecovery_.Check(Now());
    NotePort();
    DeliverRepliesAndServeLinks();
    if (StatusDue(pass)) ReportStatus();
    Host().KeepAlive();
    ProcessRequests();
    if (Terminated() || StartError) break;
  }
  if (StartError) Report(kBadStartEnd);
}

void TTolvane::ServiceStop(TService*, bool& Stopped) {
  ComPort1.Close();
  SetRequestListener(nullptr);
  for (int i = 0; i <= kLastDevice; ++i) FreeLink(i);
  Stopped = true;
}

HOT_PATH void TTolvane::ComPort1RxChar(int Count) { ::ComPort1RxChar(ComPort1, Count); }

void TTolvane::ControlPosted() {
  if (wakeOnControl_.load()) sockets_.Wake();
}

HOT_PATH void TTolvane::DeliverNotifications() {
  static const std::function<void(const std::exception&)> unhandled = [](const std::exception& error) {
    HandleUnhandledError(error);
  };
  sockets_.DeliverPending(unhandled);
}

uint32_t TTolvane::ExitCode() const { return StartError ? kFailedStartExitCode : 0; }
