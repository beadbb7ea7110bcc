// The component's transfers (overlapped reads and writes, the modem lines) and the deliveries of
// line events to their handlers.
#include <cstring>

#include "platform/exception_display.hpp"
#include "serial/com_port.hpp"
#include "serial/delivery_order.hpp"

namespace nira::serial {

using namespace nira::platform;

// ---- reads and writes --------------------------------------------------------------------------

void TBComPort::NewOverlappedOp(TOverlappedOp*& op) {
    // The OVERLAPPED block is zeroed before use, so its offset and internal fields start clear;
    // its event is what AwaitOp waits on, and FreeOverlappedOp is what closes it.
    op = new TOverlappedOp;
    std::memset(&op->Io, 0, sizeof op->Io);
    op->Io.hEvent = api_.CreateEventA(TRUE, TRUE);
    op->OutCopy.reset();
    op->OutCopyLength = 0;
}

void TBComPort::FreeOverlappedOp(TOverlappedOp*& op) {
    // A null record is ignored, so freeing a record whose pointer was already cleared does
    // nothing.
    if (op == nullptr) {
        return;
    }
    if (op->Io.hEvent != nullptr) {
        api_.CloseHandle(op->Io.hEvent);
    }
    delete op;
    // The pointer is cleared through the reference, so the caller's variable is left null as well.
    op = nullptr;
}

std::int32_t TBComPort::StartWrite(const void* bytes, std::int32_t count, TOverlappedOp* op) {
    if (op == nullptr) {
        throw EComPort(cmBadAsync);
    }
    op->Direction = trWrite;
    op->OutCopy.reset();
    // A negative count is taken as zero bytes: for a count of -5 the size is 0, nothing is copied,
    // and WriteFile is asked for 0 bytes.
    const std::size_t size = count > 0 ? static_cast<std::size_t>(count) : 0;
    op->OutCopy = std::make_unique<char[]>(size);
    if (size > 0) {
        std::memcpy(op->OutCopy.get(), bytes, size);
    }
    op->OutCopyLength = count;
    DWORD written = 0;
    // ERROR_IO_PENDING means the write was queued, and only other failures throw. The count
    // returned is what finished at once, usually 0 while pending; AwaitOp gives the final count.
    if (api_.WriteFile(deviceHandle_, bytes, static_cast<DWORD>(size), &written, &op->Io) ==
            FALSE &&
        api_.GetLastError() != ERROR_IO_PENDING) {
        throw EComPort(cmWriteError);
    }
    return static_cast<std::int32_t>(written);
}

std::int32_t TBComPort::StartWriteText(const std::string& text, TOverlappedOp* op) {
    // Empty text returns 0 without starting a write on the record.
    if (text.empty()) {
        return 0;
    }
    return StartWrite(text.data(), static_cast<std::int32_t>(text.size()), op);
}

std::int32_t TBComPort::StartRead(void* buffer, std::int32_t count, TOverlappedOp* op) {
    if (op == nullptr) {
        throw EComPort(cmBadAsync);
    }
    op->Direction = trRead;
    DWORD read = 0;
    // As with writes, a queued read is not an error, and the returned count covers only what
    // completed at once.
    if (api_.ReadFile(deviceHandle_, buffer, static_cast<DWORD>(count), &read, &op->Io) == FALSE &&
        api_.GetLastError() != ERROR_IO_PENDING) {
        throw EComPort(cmReadError);
    }
    return static_cast<std::int32_t>(read);
}

std::int32_t TBComPort::StartReadText(std::string& text, std::int32_t count, TOverlappedOp* op) {
    // The string is sized to count before the read, so ReadFile fills its own storage. A count of
    // zero or less leaves it empty and starts no read.
    text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count <= 0) {
        return 0;
    }
    return StartRead(text.data(), count, op);
}

std::int32_t TBComPort::AwaitOp(TOverlappedOp* op) {
    if (op == nullptr) {
        throw EComPort(cmBadAsync);
    }
    DWORD transferred = 0;
    // The wait has no limit. Because the event is already signalled, GetOverlappedResult is asked
    // not to wait. A failure in either step throws the error that matches the record's Direction.
    const DWORD wait = api_.WaitForSingleObject(op->Io.hEvent, INFINITE);
    if (wait != WAIT_OBJECT_0 ||
        api_.GetOverlappedResult(deviceHandle_, &op->Io, &transferred, FALSE) == FALSE) {
        throw EComPort(op->Direction == trRead ? cmReadError : cmWriteError);
    }
    return static_cast<std::int32_t>(transferred);
}

namespace {
// Frees the transfer record however the transfer ends.
class OpGuard {
  public:
    OpGuard(TBComPort& port, TOverlappedOp*& op) : port_(port), op_(op) {}
    // The destructor frees the record through the reference, so the record is released and the
    // pointer nulled even when StartWriteText, StartReadText or AwaitOp throws.
    ~OpGuard() { port_.FreeOverlappedOp(op_); }
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;

  private:
    TBComPort& port_;
    TOverlappedOp*& op_;
};
}  // namespace

std::int32_t TBComPort::WriteText(const std::string& text) {
    TOverlappedOp* op = nullptr;
    NewOverlappedOp(op);
    const OpGuard guard(*this, op);
    StartWriteText(text, op);
    return AwaitOp(op);
}

std::int32_t TBComPort::ReadText(std::string& text, std::int32_t count) {
    TOverlappedOp* op = nullptr;
    NewOverlappedOp(op);
    const OpGuard guard(*this, op);
    StartReadText(text, count, op);
    const std::int32_t n = AwaitOp(op);
    // The text is trimmed to the bytes actually read: asking for 10 when 4 arrive leaves a string
    // of length 4.
    text.resize(static_cast<std::size_t>(n));
    return n;
}

DWORD TBComPort::BytesWaiting() {
    DWORD errors = 0;
    COMSTAT status{};
    // ClearCommError also resets the device's error state; cbInQue is the number of received bytes
    // not yet read.
    if (api_.ClearCommError(deviceHandle_, &errors, &status) == FALSE) {
        throw EComPort(cmClearCommErrorFailed);
    }
    return status.cbInQue;
}

TLineSignals TBComPort::ModemSignals() {
    DWORD status = 0;
    if (api_.GetCommModemStatus(deviceHandle_, &status) == FALSE) {
        throw EComPort(cmModemStatusFailed);
    }
    // Each MS_ bit maps to its own member: a status with CTS and RLSD on gives {lsCTS, lsRLSD}.
    TLineSignals signals;
    if ((status & MS_CTS_ON) != 0) {
        signals.insert(lsCTS);
    }
    if ((status & MS_DSR_ON) != 0) {
        signals.insert(lsDSR);
    }
    if ((status & MS_RING_ON) != 0) {
        signals.insert(lsRing);
    }
    if ((status & MS_RLSD_ON) != 0) {
        signals.insert(lsRLSD);
    }
    return signals;
}

void TBComPort::SetDtrLine(bool on) {
    if (api_.EscapeCommFunction(deviceHandle_, on ? SETDTR : CLRDTR) == FALSE) {
        throw EComPort(cmEscapeFailed);
    }
}

void TBComPort::SetRtsLine(bool on) {
    if (api_.EscapeCommFunction(deviceHandle_, on ? SETRTS : CLRRTS) == FALSE) {
        throw EComPort(cmEscapeFailed);
    }
}

void TBComPort::AbortTransfers() {
    // Only the abort flags are given, so pending overlapped reads and writes are ended but the
    // driver's buffers are not cleared.
    if (api_.PurgeComm(deviceHandle_, PURGE_TXABORT | PURGE_RXABORT) == FALSE) {
        throw EComPort(cmPurgeFailed);
    }
}

// ---- deliveries --------------------------------------------------------------------------------

void TBComPort::DeliverError() {
    DWORD flags = 0;
    COMSTAT status{};
    if (api_.ClearCommError(deviceHandle_, &flags, &status) == FALSE) {
        throw EComPort(cmClearCommErrorFailed);
    }
    TComErrors errors;
    if ((flags & CE_FRAME) != 0) {
        errors.insert(ceFrame);
    }
    // A parity error is reported only when the port uses parity.
    if ((flags & CE_RXPARITY) != 0 && parity_ != paNone) {
        errors.insert(ceRxParity);
    }
    if ((flags & CE_OVERRUN) != 0) {
        errors.insert(ceOverrun);
    }
    if ((flags & CE_BREAK) != 0) {
        errors.insert(ceBreak);
    }
    if ((flags & CE_IOE) != 0) {
        errors.insert(ceIO);
    }
    if ((flags & CE_MODE) != 0) {
        errors.insert(ceMode);
    }
    if ((flags & CE_RXOVER) != 0) {
        errors.insert(ceRxOver);
    }
    if ((flags & CE_TXFULL) != 0) {
        errors.insert(ceTxFull);
    }
    // OnError runs only when at least one of the listed flags was set; the call above has cleared
    // the device's errors either way.
    if (!errors.empty() && OnError) {
        OnError(this, errors);
    }
}

void TBComPort::DeliverRxChar() {
    // The queue is measured at delivery time, and the handler is skipped when nothing is waiting.
    const auto count = static_cast<std::int32_t>(BytesWaiting());
    if (count > 0 && OnRxChar) {
        OnRxChar(this, count);
    }
}

void TBComPort::DeliverTxEmpty() {
    if (OnTxEmpty) {
        OnTxEmpty(this);
    }
}

void TBComPort::DeliverRing() {
    if (OnRing) {
        OnRing(this);
    }
}

void TBComPort::deliverSignal(const TComSignalEvent& handler, TLineSignal signal) {
    if (handler) {
        // The line's level is read from the device now, so the handler gets its present state
        // rather than the one that raised the event.
        const bool state = ModemSignals().contains(signal);
        handler(this, state);
    }
}

void TBComPort::DeliverCTSChange() {
    deliverSignal(OnCTSChange, lsCTS);
}
void TBComPort::DeliverDSRChange() {
    deliverSignal(OnDSRChange, lsDSR);
}
void TBComPort::DeliverRLSDChange() {
    deliverSignal(OnRLSDChange, lsRLSD);
}

bool TBComPort::DeliversAnything(TLineEvents events) const {
    // leError and leRxChar count whether or not a handler is set; every other event counts only
    // when its handler is assigned.
    return events.contains(leError) || events.contains(leRxChar) ||
           (events.contains(leTxEmpty) && OnTxEmpty) || (events.contains(leRing) && OnRing) ||
           (events.contains(leCTS) && OnCTSChange) || (events.contains(leDSR) && OnDSRChange) ||
           (events.contains(leRLSD) && OnRLSDChange) || (events.contains(leRx80Full) && OnRx80Full);
}

void TBComPort::DeliverRx80Full() {
    if (OnRx80Full) {
        OnRx80Full(this);
    }
}

std::intptr_t TBComPort::LineEventWndProc(unsigned message, std::uintptr_t wParam,
                                          std::intptr_t lParam) {
    if (message != WM_LINEEVENT) {
        return NotifyWindow::DefWindowProcA(message, wParam, lParam);
    }
    // Replying at once releases a thread that sent this message, so it is not held while the
    // handlers run.
    if (platform::InSendMessage()) {
        platform::ReplyMessage(0);
    }
    // Events that arrive after the port is closed are dropped.
    if (!isOpen_) {
        return 0;
    }
    try {
        // wParam is compared for equality with each entry's bit, so the deliveries run are those
        // whose bit equals it, in the order of kDeliveryOrder.
        for (const auto& delivery : kDeliveryOrder) {
            if (wParam == delivery.bit) {
                (this->*delivery.deliver)();
            }
        }
    } catch (...) {
        // Any exception from a handler or a device call goes to the application's handler and
        // never leaves the window procedure.
        platform::handleApplicationException(std::current_exception());
    }
    return 0;
}

}  // namespace nira::serial
