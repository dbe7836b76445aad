// The library's internal-error path for programming errors: a fatal log
// line, a stack dump and the end of the process with exit status 1. Used only where the
// wrong value comes from the library itself, never from a peer.
#pragma once

#include <cstdlib>

#include "base/log.h"
#include "base/logstack.h"

// `text` is a stream expression: TARVO_INTERNAL_ERROR("bad code " << code);
#define TARVO_INTERNAL_ERROR(text)                 \
  do {                                             \
    TLOG(fatal) << text;                           \
    ::tarvo::logStackDump(-1, __FILE__, __LINE__); \
    std::exit(1);                                  \
  } while (0)
