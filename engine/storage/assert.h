// The engine's debug assertion: KV_ASSERT(condition) states what the code
// after it relies on. Without NDEBUG (the sanitizer build) a false condition
// names its place and text and aborts; with NDEBUG (Release) it compiles to
// nothing and its condition is not evaluated, so it costs no speed and must
// have no effect. KV_DEBUG(statement) keeps bookkeeping that only an
// assertion reads out of Release builds.
#pragma once

#include "platform/process.h"

#ifdef NDEBUG
// The condition is not compiled either: it may name what KV_DEBUG keeps.
#define KV_ASSERT(condition) static_cast<void>(0)
#define KV_DEBUG(statement)
#else
#define KV_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : dos_assert_fail(__FILE__, __LINE__, #condition))
#define KV_DEBUG(statement) statement
#endif
