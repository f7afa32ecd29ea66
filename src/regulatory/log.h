// The regulatory connection log: one record line per relayed connection, written through the
// process-wide regulatory logger. Until a logger is set, PrintLog does nothing (the product sets
// none).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "g/rotate_logger.h"
#include "regulatory/row.h"

namespace lp::regulatory {

struct ZuOpt {
  std::string Dir;
  std::string Vendor;
  std::string Business;
  int MsgType = 0;
  int SerialNumber = 0;
  std::string ZipCode;
  int NSeconds = 0;
  bool Verbose = false;  // also write each record's readable form to the console log
  g::OnCreateFn OnCreateFn;
};

// A rotating writer with its options; the writer's operations are its own.
class ZuLogger {
 public:
  ZuLogger(std::shared_ptr<g::RotateLogger> logger, std::shared_ptr<const ZuOpt> opt);

  void Println(std::string_view msg) { logger_->Println(msg); }
  void SetOnCreateFn(g::OnCreateFn fn) { logger_->SetOnCreateFn(std::move(fn)); }
  void Lock() { logger_->Lock(); }
  void Unlock() { logger_->Unlock(); }
  const ZuOpt& Opt() const noexcept { return *opt_; }

 private:
  std::shared_ptr<g::RotateLogger> logger_;
  std::shared_ptr<const ZuOpt> opt_;
};

// Made at start, in this order after freezeUids, and not changed afterwards.
extern const IP DefaultInIP;   // 0.0.0.0
extern const IP DefaultOutIp;  // 0.0.0.0
// The column names of the record line, "|"-separated, with one LF. Nothing writes it yet; a
// logger's OnCreateFn may head each new file with it.
extern const std::string defaultTitle;

// Installs (or, with nullptr, removes) the process-wide regulatory logger.
void SetDefaultLogger(std::shared_ptr<ZuLogger> logger);

// Writes row's record line through the regulatory logger (and, with Verbose, its readable form
// as an info line). Does nothing while no logger is set. Thread: callable from any thread.
void PrintLog(const Row& row);

}  // namespace lp::regulatory
