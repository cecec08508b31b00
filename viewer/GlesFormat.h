#pragma once

namespace viewer {

// The renderer speaks OpenGL ES 2.0: asks for it as the default surface
// format. Call before the application object exists.
void requestGlesDefaultFormat();
// Without an ES 2.0 context on this display, goes back to the platform's
// default format (never a Core profile) rather than a view that cannot draw.
// Call once the application object exists.
void fallBackUnlessGlesWorks();

}  // namespace viewer
