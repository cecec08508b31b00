/*
 * Keeps the device idiom in one process-wide atomic, Tablet until set, and classifies a screen by
 * its shorter side.
 */
#include "platform/Idiom.h"

#include <algorithm>
#include <atomic>

namespace platform {
namespace {
std::atomic<Idiom> g_idiom{Idiom::Tablet};  // process-wide: the device idiom
}

Idiom idiom() { return g_idiom.load(); }
void setIdiom(Idiom i) { g_idiom.store(i); }
Idiom idiomForScreen(int w, int h) { return std::min(w, h) >= 600 ? Idiom::Tablet : Idiom::Phone; }

}  // namespace platform
