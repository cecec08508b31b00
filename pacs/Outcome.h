#pragma once
#include "platform/Outcome.h"

namespace pacs {

using platform::Outcome;
using platform::OutcomeKind;

}  // namespace pacs
