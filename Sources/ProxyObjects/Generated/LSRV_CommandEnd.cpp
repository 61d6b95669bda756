/*
 * Keeps the commands that run on one thread as a stack linked through mOuter, so that Take reaches
 * the innermost one without being handed it.
 */
#include "ProxyObjects/Generated/LSRV_CommandEnd.h"

#include <utility>

namespace {
thread_local LSRV_CommandEnd* tInnermost = nullptr;
}  // namespace

LSRV_CommandEnd::LSRV_CommandEnd(std::function<void()> step) : mStep(std::move(step)), mOuter(tInnermost) {
  tInnermost = this;
}

LSRV_CommandEnd::~LSRV_CommandEnd() { tInnermost = mOuter; }

void LSRV_CommandEnd::Finish() {
  // Moved out and cleared before the call, so a step that itself reaches Finish or Take finds
  // nothing left to run twice.
  std::function<void()> step = std::move(mStep);
  mStep = nullptr;
  if (step) step();
}

std::function<void()> LSRV_CommandEnd::Take() {
  if (!tInnermost) return nullptr;
  std::function<void()> step = std::move(tInnermost->mStep);
  tInnermost->mStep = nullptr;
  return step;
}
