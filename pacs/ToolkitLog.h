#pragma once

namespace pacs {

// Sends the toolkit's own log (DCMTK's warnings and errors) through ours:
// the same lines on standard error, the same captures in tests, and the
// same level: at "error" the toolkit's warnings (a damaged file gives
// thousands) are not even formatted. Call again after the log level changes.
// Ours -> toolkit: error -> ERROR, warning -> WARN, info -> WARN (its INFO
// is per-operation detail), debug -> INFO.
void routeToolkitLog();

}  // namespace pacs
