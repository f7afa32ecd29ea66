/*
 * Keeps one process-wide logger behind a mutex and writes rows through it. SetDefaultLogger swaps
 * the pointer, and PrintLog fetches its own reference before formatting and writing outside that
 * mutex.
 */
#include "regulatory/log.h"

#include <mutex>
#include <utility>

#include "g/log.h"

namespace lp::regulatory {
namespace {

std::mutex gMu;  // guards gDefaultLogger
std::shared_ptr<ZuLogger> gDefaultLogger;

std::shared_ptr<ZuLogger> defaultLogger() {
  std::lock_guard lock(gMu);
  return gDefaultLogger;
}

}  // namespace

const IP DefaultInIP = {0, 0, 0, 0};
const IP DefaultOutIp = {0, 0, 0, 0};
const std::string defaultTitle =
    "USER_INTENRALID|SRC_IP|SRC_PORT|IN_IP|IN_PORT|OUT_IP|OUT_PORT|DEST_IP|DEST_PORT|ACCESSTIME\n";

ZuLogger::ZuLogger(std::shared_ptr<g::RotateLogger> logger, std::shared_ptr<const ZuOpt> opt)
    : logger_(std::move(logger)), opt_(std::move(opt)) {}

void SetDefaultLogger(std::shared_ptr<ZuLogger> logger) {
  std::lock_guard lock(gMu);
  gDefaultLogger = std::move(logger);
}

void PrintLog(const Row& row) {
  // Holding a shared reference keeps the logger alive through the write even if another thread
  // replaces it meanwhile.
  const auto logger = defaultLogger();
  if (!logger) return;
  if (logger->Opt().Verbose) log::Info("{}", row.String());
  logger->Println(row.Marshal());
}

}  // namespace lp::regulatory
