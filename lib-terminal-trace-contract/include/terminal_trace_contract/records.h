// Every record of a terminal trace, for callers that want them all.
#ifndef TERMINAL_TRACE_CONTRACT_RECORDS_H_
#define TERMINAL_TRACE_CONTRACT_RECORDS_H_

#include "terminal_trace_contract/actions.h"
#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/events.h"
#include "terminal_trace_contract/gaps.h"
#include "terminal_trace_contract/identity.h"
#include "terminal_trace_contract/manifest.h"
#include "terminal_trace_contract/observations.h"
#include "terminal_trace_contract/payload.h"
#include "terminal_trace_contract/seal.h"

#endif  // TERMINAL_TRACE_CONTRACT_RECORDS_H_
