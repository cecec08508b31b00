#pragma once

namespace pacs {

// The viewer reads standard attributes only; the toolkit's private-tag
// dictionary is two fifths of what it parses before the first file can be
// read. Unless DCMDICTPATH is set, the toolkit is pointed at its standard
// dictionaries alone. Call before the toolkit is first used and before any
// thread starts (it sets an environment variable).
void useStandardDictionaries();

}  // namespace pacs
