#pragma once
// common, the services every component shares: its entry header and table of
// contents. Files include the one header they need; this list says what there is.
//
//   result, internal_error   Result/Error with ErrorKind; broken invariants
//   index                    the solver-side Index and the one NONE value
//   text_format              the number texts of messages, reports and files
//   text_parse               reading decimal numbers of files and attributes
//   numeric_cast             checked and saturating double-to-integer conversion
//   thread_pool, host        the shared TBB pool; CPUs, memory, caches, TMPDIR,
//                            the per-user cache folder
//   memory_budget            what a run may still take (MemAvailable, cgroup, ulimit -v),
//                            refusals of runs that do not fit, OutOfMemory texts
//   diagnostics              standard-error lines, all silenced by QUELLON_LOG=off
//   utf8, os_error           UTF-8 text, white space and lower-casing; the
//                            system's error texts
//   file_writer, file_reader output files written whole or not at all; input
//                            files opened only when regular
//   overloaded               a variant visitor made of lambdas
//   cancel                   the request to stop the running call (Ctrl-C), read by
//                            long loops
#include "common/cancel.hpp"
#include "common/diagnostics.hpp"
#include "common/file_reader.hpp"
#include "common/file_writer.hpp"
#include "common/host.hpp"
#include "common/index.hpp"
#include "common/internal_error.hpp"
#include "common/memory_budget.hpp"
#include "common/numeric_cast.hpp"
#include "common/os_error.hpp"
#include "common/overloaded.hpp"
#include "common/result.hpp"
#include "common/text_format.hpp"
#include "common/text_parse.hpp"
#include "common/thread_pool.hpp"
#include "common/utf8.hpp"
